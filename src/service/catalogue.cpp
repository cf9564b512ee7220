#include "service/catalogue.h"

#include <algorithm>
#include <type_traits>

#include "util/string_utils.h"

namespace crateward {

namespace {

const char* const size_member = "file_size";
const char* const time_member = "file_modification_time";
const char* const name_member = "original_filename";
const char* const archive_member = "tgz_content_hash";
const char* const object_prefix = "/object/";

template <typename T>
std::optional<T> number_member(const nlohmann::json& metadata, const char* name) {
  if (!metadata.is_object()) return std::nullopt;
  const auto member = metadata.find(name);
  if (member == metadata.end() || !member->is_number_integer()) return std::nullopt;
  if (std::is_unsigned_v<T> && !member->is_number_unsigned()) return std::nullopt;
  return member->get<T>();
}

std::optional<std::string> text_member(const nlohmann::json& metadata, const char* name) {
  if (!metadata.is_object()) return std::nullopt;
  const auto member = metadata.find(name);
  if (member == metadata.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<CatalogueQuery> parse_catalogue_query(const std::optional<std::string>& after,
                                                    const std::optional<std::string>& limit) {
  CatalogueQuery query{after.value_or(""), catalogue_default_limit};
  if (!limit) return query;
  if (limit->empty() || limit->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::size_t digits = limit->find_first_not_of('0');
  if (digits == std::string::npos) return std::nullopt;  // zero
  // More digits than the maximum has mean more than the maximum.
  const std::string significant = limit->substr(digits);
  query.limit = significant.size() > 6 ? catalogue_max_limit
                                       : std::min<std::size_t>(std::stoul(significant), catalogue_max_limit);
  return query;
}

CatalogueRow catalogue_row(const std::string& key, const std::string& hash,
                           const nlohmann::json& metadata) {
  CatalogueRow row{key, hash, number_member<std::uint64_t>(metadata, size_member),
                   number_member<std::int64_t>(metadata, time_member),
                   text_member(metadata, name_member), std::nullopt};
  if (auto archive = number_member<std::uint64_t>(metadata, archive_member)) {
    row.archive_hash = std::to_string(*archive);
  }
  return row;
}

std::string catalogue_json(const std::vector<CatalogueRow>& rows, bool more) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) {
    list.push_back({{"key", row.key},
                    {"object", object_prefix + percent_encode_all(row.key)},
                    {"size", or_null(row.size)},
                    {"uploaded", or_null(row.uploaded)},
                    {"file_name", or_null(row.file_name)},
                    {"hash", row.hash},
                    {"archive_hash", or_null(row.archive_hash)}});
  }
  nlohmann::json next = more && !rows.empty() ? nlohmann::json(percent_encode_all(rows.back().key))
                                              : nlohmann::json(nullptr);
  const nlohmann::json page = {{"rows", std::move(list)}, {"next_after", std::move(next)}};
  return page.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string percent_encode_all(std::string_view bytes) { return utils::percent_encode(bytes, "-._~"); }

const std::string_view catalogue_page_policy =
    "default-src 'none'; connect-src 'self'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

const std::string_view catalogue_page = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>crateward catalogue</title>
<style>
body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5rem; color: #1d2733; background: #f6f7f9; }
h1 { font-size: 1.35rem; margin: 0 0 1rem; }
.controls { display: flex; gap: 1.25rem; align-items: center; flex-wrap: wrap; margin-bottom: .75rem; }
input, select, button { font: inherit; padding: .3rem .5rem; }
input[type=search] { min-width: 18rem; }
table { border-collapse: collapse; width: 100%; background: #fff; box-shadow: 0 1px 2px #0002; }
th, td { text-align: left; padding: .35rem .65rem; border-bottom: 1px solid #e2e6eb; vertical-align: top; }
th { background: #e9edf2; position: sticky; top: 0; font-weight: 600; }
td.key { word-break: break-all; }
td.size { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.time { white-space: nowrap; }
td.hash { font-family: ui-monospace, monospace; font-size: 12px; }
a { color: #0b5cad; }
.muted { color: #66717d; }
</style>
</head>
<body>
<h1>Catalogue</h1>
<div class="controls">
<label>Filter <input id="filter" type="search" placeholder="key or file name" autocomplete="off"></label>
<label>Sort by <select id="sort">
<option value="key">key, A to Z</option>
<option value="key-desc">key, Z to A</option>
<option value="time-desc">time, newest first</option>
<option value="time">time, oldest first</option>
</select></label>
<span id="status" class="muted" role="status">Loading&hellip;</span>
</div>
<table>
<thead><tr><th>Key</th><th>Size</th><th>Uploaded</th><th>File name</th><th>Hash</th><th>Archive hash</th></tr></thead>
<tbody id="rows"></tbody>
</table>
<p><button id="more" type="button" hidden>Show more</button></p>
<script>
'use strict';
(function () {
  const firstPage = 1000;  // keys in the first request, shown at once
  const pageSize = 10000;  // keys in each further request
  const step = 1000;      // rows added to the table at a time
  const entries = [];
  let shown = step;
  let loaded = false;
  const filter = document.getElementById('filter');
  const sort = document.getElementById('sort');
  const body = document.getElementById('rows');
  const status = document.getElementById('status');
  const more = document.getElementById('more');

  function timeText(seconds) {
    if (seconds === null) return '';
    const date = new Date(seconds * 1000);
    return isNaN(date) ? '' : date.toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
  }
  function cell(row, text, kind) {
    const td = document.createElement('td');
    td.className = kind;
    td.textContent = text === null ? '' : String(text);
    row.appendChild(td);
    return td;
  }
  function rowFor(entry) {
    const tr = document.createElement('tr');
    const link = document.createElement('a');
    link.href = entry.object;
    link.textContent = entry.key;
    cell(tr, null, 'key').appendChild(link);
    cell(tr, entry.size, 'size');
    cell(tr, timeText(entry.uploaded), 'time');
    cell(tr, entry.file_name, 'name');
    cell(tr, entry.hash, 'hash');
    cell(tr, entry.archive_hash, 'hash');
    return tr;
  }
  function byTime(a, b) {
    const x = a.uploaded === null ? -Infinity : a.uploaded;
    const y = b.uploaded === null ? -Infinity : b.uploaded;
    return x - y || a.order - b.order;
  }
  const orders = {
    'key': (a, b) => a.order - b.order,
    'key-desc': (a, b) => b.order - a.order,
    'time': byTime,
    'time-desc': (a, b) => byTime(b, a)
  };
  function matches(entry, needle) {
    return entry.key.toLowerCase().includes(needle) ||
           (entry.file_name !== null && entry.file_name.toLowerCase().includes(needle));
  }
  function render() {
    const needle = filter.value.trim().toLowerCase();
    const list = needle ? entries.filter(entry => matches(entry, needle)) : entries.slice();
    list.sort(orders[sort.value] || orders.key);
    const rows = document.createDocumentFragment();
    for (const entry of list.slice(0, shown)) rows.appendChild(rowFor(entry));
    body.replaceChildren(rows);
    more.hidden = list.length <= shown;
    const count = entries.length + (entries.length === 1 ? ' key' : ' keys');
    const shownText = list.length > shown ? ', showing the first ' + shown : '';
    status.textContent = (loaded ? count : 'Loading\u2026 ' + count + ' so far') +
        (needle ? ', ' + list.length + ' matching' : '') + shownText;
  }
  async function load() {
    let after = null;
    do {
      const query = after === null ? 'limit=' + firstPage : 'limit=' + pageSize + '&after=' + after;
      const answer = await fetch('/catalogue.json?' + query, {cache: 'no-store'});
      if (!answer.ok) throw new Error('the server answered ' + answer.status);
      const page = await answer.json();
      for (const entry of page.rows) {
        entry.order = entries.length;
        entries.push(entry);
      }
      after = page.next_after;
      render();
    } while (after !== null);
    loaded = true;
    render();
    document.body.dataset.state = 'loaded';
  }
  filter.addEventListener('input', () => { shown = step; render(); });
  sort.addEventListener('change', render);
  more.addEventListener('click', () => { shown += step; render(); });
  load().catch(error => {
    status.textContent = 'The catalogue could not be loaded: ' + error.message;
    document.body.dataset.state = 'failed';
  });
})();
</script>
</body>
</html>
)page";

}  // namespace crateward
