/*
 * Turns index entries into the JSON pages behind a browsable catalogue, and holds the HTML page
 * and the script that show them. The request's after and limit texts are parsed into a
 * CatalogueQuery; a key, its hash and its metadata are reduced to a CatalogueRow; and a list of
 * rows becomes one JSON page that carries the cursor for the next. The script sends that cursor
 * back as after until it is null. The JSON member names, the encoding of keys and the element ids
 * in the page are therefore shared with the script and must change together with it.
 */
#include "service/catalogue.h"

#include <algorithm>
#include <type_traits>

#include "util/string_utils.h"

namespace crateward {

namespace {

// These names must match what the upload side stores: the first two are the ones
// Server::add_file_metadata sets. A mismatch raises no error; the column just comes out as null
// for each row.
const char* const size_member = "file_size";
const char* const time_member = "file_modification_time";
const char* const name_member = "original_filename";
const char* const archive_member = "tgz_content_hash";
// The script puts a "." before this path to make it relative to the page, and takes what follows
// the last "/" as the encoded key, so the prefix must start and end with a slash.
const char* const object_prefix = "/object/";

// Reads one integer member leniently: metadata that is no object, a missing member or one of
// another type gives an empty optional instead of an exception, so one odd entry cannot fail a
// whole page.
template <typename T>
std::optional<T> number_member(const nlohmann::json& metadata, const char* name) {
  if (!metadata.is_object()) return std::nullopt;
  const auto member = metadata.find(name);
  // is_number_integer holds for signed and unsigned integers but not for floating-point values or
  // text, so 12 passes while 12.0 and "12" count as absent.
  if (member == metadata.end() || !member->is_number_integer()) return std::nullopt;
  // Without this test a stored -5 would convert to 18446744073709551611 when T is std::uint64_t.
  // The library parses non-negative integers as unsigned, but a value built in code from a signed
  // type fails here even when positive, so writers of such members must use an unsigned type.
  if (std::is_unsigned_v<T> && !member->is_number_unsigned()) return std::nullopt;
  return member->get<T>();
}

// The text counterpart of number_member, with the same leniency: a number or null under this name
// counts as absent, while an empty text is still a value.
std::optional<std::string> text_member(const nlohmann::json& metadata, const char* name) {
  if (!metadata.is_object()) return std::nullopt;
  const auto member = metadata.find(name);
  if (member == metadata.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Tests whether a value is present, not whether it is zero: a size of 0 stays 0 and only an empty
// optional becomes null. The script depends on this, since it leaves the size cell blank for null
// but shows "0 B" for an empty file.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// An empty result means the limit was malformed or zero. A limit that is too large is lowered to
// the maximum instead, so a client asking for big pages still gets rows and goes on from the
// cursor.
std::optional<CatalogueQuery> parse_catalogue_query(const std::optional<std::string>& after,
                                                    const std::optional<std::string>& limit) {
  // A missing after and an empty one give the same query; after is not checked here.
  CatalogueQuery query{after.value_or(""), catalogue_default_limit};
  if (!limit) return query;
  // Checked before std::stoul, which would throw on "abc" and would accept a leading space or
  // sign, turning "-1" into a huge number.
  if (limit->empty() || limit->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Leading zeros are skipped so that they don't count in the length test below: "0000050" has
  // seven characters but two significant digits and gives 50. A text of zeros alone has no such
  // digit and is refused.
  const std::size_t digits = limit->find_first_not_of('0');
  if (digits == std::string::npos) return std::nullopt;  // zero
  // More digits than the maximum has mean more than the maximum.
  const std::string significant = limit->substr(digits);
  // The length test also keeps std::stoul from throwing on a number too long for its type; at most
  // six digits, up to 999999, ever reach it. The shortcut is right only while catalogue_max_limit
  // is no more than 1000000, the smallest number with seven digits.
  query.limit = significant.size() > 6 ? catalogue_max_limit
                                       : std::min<std::size_t>(std::stoul(significant), catalogue_max_limit);
  return query;
}

// Never fails over the metadata's content: whatever is missing or of the wrong type leaves its
// optional empty, while key and hash are taken as given.
CatalogueRow catalogue_row(const std::string& key, const std::string& hash,
                           const nlohmann::json& metadata) {
  // The values are matched to the members of CatalogueRow by position, so reordering that struct
  // means reordering this list.
  CatalogueRow row{key, hash, number_member<std::uint64_t>(metadata, size_member),
                   number_member<std::int64_t>(metadata, time_member),
                   text_member(metadata, name_member), std::nullopt};
  // Carried as text because a browser reads JSON numbers as doubles, exact only up to 2 to the
  // power of 53: 9007199254740993 would show as 9007199254740992. The script also searches this
  // member with includes, which needs a string.
  if (auto archive = number_member<std::uint64_t>(metadata, archive_member)) {
    row.archive_hash = std::to_string(*archive);
  }
  return row;
}

// The rows must come in the order the index pages through them, because the last one becomes the
// cursor. `more` says whether keys follow that row.
std::string catalogue_json(const std::vector<CatalogueRow>& rows, bool more) {
  // Made an array explicitly so that a page without rows holds [] and not null, which the script
  // could not iterate over.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : rows) {
    // The key appears twice: as text to display and search, and percent-encoded in "object", which
    // stays exact even when the key's bytes are not valid UTF-8.
    list.push_back({{"key", row.key},
                    {"object", object_prefix + percent_encode_all(row.key)},
                    {"size", or_null(row.size)},
                    {"uploaded", or_null(row.uploaded)},
                    {"file_name", or_null(row.file_name)},
                    {"hash", row.hash},
                    {"archive_hash", or_null(row.archive_hash)}});
  }
  // Encoded here because the script puts it into its next query string as it is; a raw "&" or "+"
  // in a key would change the query. Null ends the script's loading loop. The test for empty rows
  // keeps back() from being called on an empty vector, at the price of ending the listing there.
  nlohmann::json next = more && !rows.empty() ? nlohmann::json(percent_encode_all(rows.back().key))
                                              : nlohmann::json(nullptr);
  const nlohmann::json page = {{"rows", std::move(list)}, {"next_after", std::move(next)}};
  // By default dump throws on text that is not valid UTF-8, so a single file name in another
  // encoding would cost the whole page. With replace, such bytes become U+FFFD in the displayed
  // text. The -1 writes the page without line breaks or indentation.
  return page.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps only letters, digits and these four characters, so slashes are encoded too and a key
// always fills one path segment. The script's copied curl command puts the address between single
// quotes; a quote in a key arrives as %27 and cannot end them.
std::string percent_encode_all(std::string_view bytes) { return utils::percent_encode(bytes, "-._~"); }

// A content security policy fitted to the page below. Scripts load only from the page's own
// origin, so inline code and onclick attributes would not run; that is why the script is a
// separate resource and attaches its handlers with addEventListener. The style element needs
// 'unsafe-inline', and fetching catalogue.json needs connect-src. A font, frame or foreign address
// added to the page stays blocked until it is listed here.
const std::string_view catalogue_page_policy =
    "default-src 'none'; connect-src 'self'; script-src 'self'; "
    "style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Every address in the page and its script is relative, so that the page
// works under any path a proxy serves it at.
const std::string_view catalogue_page = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>crateward catalogue</title>
<style>
body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5rem; color: #1d2733; background: #f6f7f9; }
h1 { font-size: 1.35rem; margin: 0 0 1rem; }
.controls { display: flex; gap: .75rem 1.25rem; align-items: center; flex-wrap: wrap; margin-bottom: .75rem; }
.controls label { display: flex; gap: .4rem; align-items: center; }
input, select, button { font: inherit; padding: .3rem .5rem; }
input[type=search] { width: 20rem; max-width: 100%; box-sizing: border-box; }
button { cursor: pointer; border: 1px solid #aab4bf; border-radius: 4px; background: #fff; color: inherit; }
button:hover { background: #eef2f6; }
table { border-collapse: collapse; width: 100%; background: #fff; box-shadow: 0 1px 2px #0002; }
th, td { text-align: left; padding: .35rem .65rem; border-bottom: 1px solid #e2e6eb; vertical-align: baseline; }
th { background: #e9edf2; position: sticky; top: 0; font-weight: 600; }
td.key { overflow-wrap: anywhere; min-width: 10rem; }
td.size { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.size span { text-decoration: underline dotted #8a949e; cursor: help; }
td.time { white-space: nowrap; }
td.name { overflow-wrap: anywhere; }
td.hash { font-family: ui-monospace, monospace; font-size: 12px; }
td.fetch { white-space: nowrap; }
td.fetch a { margin-right: .6rem; }
td.fetch button { padding: .1rem .45rem; font-size: 12px; }
a { color: #0b5cad; }
:focus-visible { outline: 3px solid #0b5cad; outline-offset: 2px; }
.muted { color: #66717d; }
.offscreen { position: fixed; left: -100vw; top: 0; width: 1px; height: 1px; }
@media (max-width: 40rem) {
  body { margin: .75rem; }
  .controls label { flex: 1 1 100%; }
  input[type=search], select { flex: 1; min-width: 0; width: auto; }
  table, tbody, tr, td { display: block; width: auto; }
  table { background: none; box-shadow: none; }
  thead { display: none; }
  tr { background: #fff; box-shadow: 0 1px 2px #0002; margin-bottom: .6rem; padding: .35rem 0; }
  td { border: 0; padding: .1rem .65rem; text-align: left; white-space: normal; min-width: 0; }
  td.size { text-align: left; }
  td.key { font-weight: 600; font-size: 15px; }
  td.hash { overflow-wrap: anywhere; }
  td:empty { display: none; }
  td[data-label]::before { content: attr(data-label) ": "; color: #66717d; font: 13px system-ui, sans-serif; }
  td.fetch { padding-top: .3rem; }
}
</style>
<script src="catalogue.js" defer></script>
</head>
<body>
<h1>Catalogue</h1>
<div class="controls">
<label>Filter <input id="filter" type="search" placeholder="key, file name or hash" autocomplete="off"></label>
<label>Sort by <select id="sort">
<option value="key">key, A to Z</option>
<option value="key-desc">key, Z to A</option>
<option value="time-desc">time, newest first</option>
<option value="time">time, oldest first</option>
<option value="size-desc">size, largest first</option>
<option value="size">size, smallest first</option>
</select></label>
<span id="status" class="muted" role="status">Loading&hellip;</span>
</div>
<table>
<thead><tr><th>Key</th><th>Size</th><th>Uploaded</th><th>File name</th><th>Hash</th><th>Archive hash</th><th>Fetch</th></tr></thead>
<tbody id="rows"></tbody>
</table>
<p><button id="more" type="button" hidden>Show more</button></p>
</body>
</html>
)page";

// Runs deferred, once the page is parsed, and looks its elements up by id. load asks for 1000 keys
// first so that rows appear early, then for larger pages until next_after is null. After each page
// rankKeys must run before render: new keys may sort between older ones, and the sort orders
// compare or break ties by rank. The values of the page's sort options must be members of orders.
// Typing "abc" in the filter adds one history entry, not three: the first input pushes it and
// later ones replace it until a change event.
const std::string_view catalogue_script = R"script('use strict';
(function () {
  const firstPage = 1000;  // keys in the first request, shown at once
  const pageSize = 10000;  // keys in each further request
  const step = 1000;      // rows added to the table at a time
  const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
  const entries = [];
  let shown = step;
  let loaded = false;
  let typing = false;  // the filter's history entry is being edited
  const filter = document.getElementById('filter');
  const sort = document.getElementById('sort');
  const body = document.getElementById('rows');
  const status = document.getElementById('status');
  const more = document.getElementById('more');

  // 1023 B, 1.0 KiB, 50.0 MiB: one decimal, in the largest unit under 1024.
  function sizeText(bytes) {
    if (bytes < 1024) return bytes + ' B';
    let value = bytes / 1024;
    let unit = 0;
    while (unit < units.length - 1 && Math.round(value * 10) >= 10240) {
      value /= 1024;
      ++unit;
    }
    return value.toFixed(1) + ' ' + units[unit];
  }
  function timeText(seconds) {
    if (seconds === null) return '';
    const date = new Date(seconds * 1000);
    return isNaN(date) ? '' : date.toISOString().slice(0, 19).replace('T', ' ') + ' UTC';
  }

  // Key order: labels, then tags in version order. Runs of digits compare
  // as numbers, other runs as text, and "2.0.0-rc1" (a "-" after a digit)
  // comes before "2.0.0". Each key becomes once a text whose plain order is
  // that order: a number is "\u0001", a character for its length and its
  // digits, so it sorts before text and by value; "\u0000" ends the label
  // and the release part of the tag, then "\u0001" and the pre-release, or
  // "\u0002" for a release. (Keys hold no "\u0000"; the order of keys with
  // the other two is only close.) entry.rank is the place in this order.
  function pieces(text) {
    return text.replace(/\d+/g, run => {
      const digits = run.replace(/^0+(?=\d)/, '');
      return '\u0001' + String.fromCharCode(Math.min(digits.length, 0xffff)) + digits;
    });
  }
  function orderText(key) {
    const colon = key.indexOf(':');
    const tag = colon < 0 ? '' : key.slice(colon + 1);
    const release = /^(.*?\d)-(.*)$/s.exec(tag);
    return pieces(colon < 0 ? key : key.slice(0, colon)) + '\u0000' + pieces(release ? release[1] : tag) +
           '\u0000' + (release ? '\u0001' + pieces(release[2]) : '\u0002');
  }
  function compareKeys(a, b) {
    return a.orderText < b.orderText ? -1 : a.orderText > b.orderText ? 1 : a.order - b.order;
  }
  function rankKeys() {
    entries.slice().sort(compareKeys).forEach((entry, rank) => { entry.rank = rank; });
  }
  function byKey(a, b) { return a.rank - b.rank; }
  function byTime(a, b) {
    const x = a.uploaded === null ? -Infinity : a.uploaded;
    const y = b.uploaded === null ? -Infinity : b.uploaded;
    return x - y || byKey(a, b);
  }
  function bySize(a, b) {
    const x = a.size === null ? -1 : a.size;
    const y = b.size === null ? -1 : b.size;
    return x - y || byKey(a, b);
  }
  const orders = {
    'key': byKey,
    'key-desc': (a, b) => byKey(b, a),
    'time': byTime,
    'time-desc': (a, b) => byTime(b, a),
    'size': bySize,
    'size-desc': (a, b) => bySize(b, a)
  };

  function absolute(path) { return new URL(path, document.baseURI).href; }
  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    const area = document.createElement('textarea');
    area.value = text;
    area.className = 'offscreen';
    document.body.appendChild(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    if (!copied) throw new Error('copy refused');
  }
  function copyButton(command) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Copy curl';
    button.title = command;
    button.dataset.command = command;
    button.addEventListener('click', () => {
      copyText(command).then(() => 'Copied', () => 'Copy failed').then(text => {
        button.textContent = text;
        setTimeout(() => { button.textContent = 'Copy curl'; }, 2000);
      });
    });
    return button;
  }
  function link(path, text, hint) {
    const a = document.createElement('a');
    a.href = path;
    a.textContent = text;
    if (hint) a.title = hint;
    return a;
  }
  function cell(row, kind, label, content) {
    const td = document.createElement('td');
    td.className = kind;
    if (label) td.dataset.label = label;
    if (content !== null && content !== undefined && content !== '') {
      td.append(content);
    }
    row.appendChild(td);
    return td;
  }
  function rowFor(entry) {
    // entry.object is the download path from the server's root; every byte
    // of the key in it is percent-encoded, its slashes too.
    const byKeyPath = '.' + entry.object;
    const encodedKey = entry.object.slice(entry.object.lastIndexOf('/') + 1);
    const tr = document.createElement('tr');
    cell(tr, 'key', null, link(byKeyPath, entry.key, null));
    let size = null;
    if (entry.size !== null) {
      size = document.createElement('span');
      size.textContent = sizeText(entry.size);
      size.title = entry.size + (entry.size === 1 ? ' byte' : ' bytes');
    }
    cell(tr, 'size', 'Size', size);
    cell(tr, 'time', 'Uploaded', timeText(entry.uploaded));
    cell(tr, 'name', 'File name', entry.file_name);
    cell(tr, 'hash', 'Hash', link('./object/' + encodeURIComponent(entry.hash), entry.hash, 'download by hash'));
    cell(tr, 'hash', 'Archive hash', entry.archive_hash);
    const fetchCell = cell(tr, 'fetch', null, link('./meta/' + encodedKey, 'metadata', null));
    fetchCell.appendChild(copyButton("curl -OJ '" + absolute(byKeyPath) + "'"));
    return tr;
  }

  function matches(entry, needle) {
    return entry.key.toLowerCase().includes(needle) ||
           (entry.file_name !== null && entry.file_name.toLowerCase().includes(needle)) ||
           entry.hash.includes(needle) ||
           (entry.archive_hash !== null && entry.archive_hash.includes(needle));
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

  // The filter and the order live in the address: #q=TEXT&sort=ORDER.
  function addressState() {
    const params = new URLSearchParams(location.hash.slice(1));
    const order = params.get('sort');
    return {q: params.get('q') || '', sort: Object.hasOwn(orders, order) ? order : 'key'};
  }
  function addressFor(q, order) {
    const params = new URLSearchParams();
    if (q) params.set('q', q);
    if (order !== 'key') params.set('sort', order);
    const text = params.toString();
    return text ? '#' + text : location.pathname + location.search;
  }
  // A new history entry, or with `replace` a change of the current one.
  function remember(replace) {
    const target = addressFor(filter.value, sort.value);
    if (absolute(target) === location.href) return;
    if (replace) history.replaceState(null, '', target);
    else history.pushState(null, '', target);
  }
  function followAddress() {
    const state = addressState();
    filter.value = state.q;
    sort.value = state.sort;
    typing = false;
    shown = step;
    render();
  }

  async function load() {
    let after = null;
    do {
      const query = after === null ? 'limit=' + firstPage : 'limit=' + pageSize + '&after=' + after;
      const answer = await fetch('catalogue.json?' + query, {cache: 'no-store'});
      if (!answer.ok) throw new Error('the server answered ' + answer.status);
      const page = await answer.json();
      for (const entry of page.rows) {
        entry.orderText = orderText(entry.key);
        entry.order = entries.length;
        entries.push(entry);
      }
      after = page.next_after;
      rankKeys();
      render();
    } while (after !== null);
    loaded = true;
    render();
    document.body.dataset.state = 'loaded';
  }

  filter.addEventListener('input', () => {
    shown = step;
    render();
    remember(typing);
    typing = true;
  });
  filter.addEventListener('change', () => { typing = false; });
  sort.addEventListener('change', () => {
    typing = false;
    render();
    remember(false);
  });
  more.addEventListener('click', () => { shown += step; render(); });
  window.addEventListener('popstate', followAddress);
  window.addEventListener('hashchange', followAddress);
  const start = addressState();
  filter.value = start.q;
  sort.value = start.sort;
  load().catch(error => {
    status.textContent = 'The catalogue could not be loaded: ' + error.message;
    document.body.dataset.state = 'failed';
  });
})();
)script";

}  // namespace crateward
