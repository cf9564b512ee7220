// The catalogue: choosing a page of keys, the JSON of a page and its rows
// from damaged documents; /catalogue.json paging over the real binary; and
// the page itself in headless Chromium, with a hostile key among others.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "archives.h"
#include "browser.h"
#include "digests.h"
#include "service/catalogue.h"
#include "index_file.h"
#include "known_values.h"
#include "command.h"
#include "prefix_proxy.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// Runs parse_catalogue_query over a table of limits. An empty result means the query was refused,
// so whether there is a result is compared before any field is read.
TEST(CatalogueQuery, Parameters) {
  struct Row {
    std::optional<std::string> after, limit;
    std::optional<std::size_t> expected_limit;  // nullopt: refused
  };
  // The limit must be digits with a value above zero. Leading zeros are fine ("007" is 7) but
  // "000" is still zero and refused, as are an empty text, a sign, a space or a fraction. Too
  // large is not an error: 10001 is lowered to 10000, and so is the 23-digit number, which would
  // not fit in 64 bits and must not wrap round to some small value.
  const Row rows[] = {{std::nullopt, std::nullopt, 1000},
                      {"a:1", std::nullopt, 1000},
                      {std::nullopt, "1", 1},
                      {std::nullopt, "007", 7},
                      {std::nullopt, "10000", 10000},
                      {std::nullopt, "10001", 10000},
                      {std::nullopt, "99999999999999999999999", 10000},
                      {std::nullopt, "0", std::nullopt},
                      {std::nullopt, "000", std::nullopt},
                      {std::nullopt, "", std::nullopt},
                      {std::nullopt, "-1", std::nullopt},
                      {std::nullopt, "+5", std::nullopt},
                      {std::nullopt, " 5", std::nullopt},
                      {std::nullopt, "1.5", std::nullopt},
                      {std::nullopt, "ten", std::nullopt}};
  for (const auto& row : rows) {
    const auto query = parse_catalogue_query(row.after, row.limit);
    const std::string what = row.after.value_or("(none)") + " " + row.limit.value_or("(none)");
    // ASSERT rather than EXPECT, because the lines below dereference both optionals and need them
    // to agree.
    ASSERT_EQ(query.has_value(), row.expected_limit.has_value()) << what;
    if (!query) continue;
    EXPECT_EQ(query->limit, *row.expected_limit) << what;
    // A missing cursor and an empty one come out the same, as "", which stands for the start of
    // the list.
    EXPECT_EQ(query->after, row.after.value_or("")) << what;
  }
}

// Damaged here means valid JSON of the wrong shape. A field of the wrong type is dropped on its
// own and leaves the rest of the row standing.
TEST(CatalogueRow, FieldsFromMetadataDocuments) {
  struct Row {
    std::string document;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> uploaded;
    std::optional<std::string> file_name, archive_hash;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number, so the archive hash has to be read
  // unsigned and handed on as decimal text; a double would round it. A size of 0 and a hash of 0
  // are values, not absences. A size of -1 is dropped while a time of -5 is kept, since times
  // before 1970 are negative. Numbers written as strings do not count, and documents that are no
  // object give a row without metadata.
  const Row rows[] = {
      {R"({"file_size":10,"file_modification_time":1700000000,"original_filename":"a.tgz","tgz_content_hash":18446744073709551615})",
       10, 1700000000, "a.tgz", "18446744073709551615"},
      {R"({"file_size":0,"file_modification_time":-5})", 0, -5, std::nullopt, std::nullopt},
      {R"({"tgz_content_hash":0})", std::nullopt, std::nullopt, std::nullopt, "0"},
      {R"({"file_size":"10","file_modification_time":1.5,"original_filename":7,"tgz_content_hash":"1"})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"({"file_size":-1})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"([1,2,3])", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("text")", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    const CatalogueRow got = catalogue_row("k:1", "123", nlohmann::json::parse(row.document));
    // Key and hash come from the arguments and not from the document, so even a document of "null"
    // leaves them intact.
    EXPECT_EQ(got.key, "k:1");
    EXPECT_EQ(got.hash, "123");
    EXPECT_EQ(got.size, row.size) << row.document;
    EXPECT_EQ(got.uploaded, row.uploaded) << row.document;
    EXPECT_EQ(got.file_name, row.file_name) << row.document;
    EXPECT_EQ(got.archive_hash, row.archive_hash) << row.document;
  }
}

TEST(CatalogueJson, OnePage) {
  // The first key holds markup and quotes, which JSON must escape and the link must
  // percent-encode. The second holds the byte 0xFF, which is never valid in UTF-8 and so cannot
  // appear in JSON as it is.
  const std::vector<CatalogueRow> rows = {
      {"<b>:\"1\"", "42", 3, 1700000000, "r\xc3\xa9sum\xc3\xa9.pdf", "7"},
      {"bad\xff:1", "43", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  // With true, next_after is the last row's key, percent-encoded from its raw bytes. That is why
  // it still carries %FF while "key" can show just the replacement character U+FFFD: a cursor
  // built from the displayed key would name another key. The literal is broken around that
  // character because a raw string does not read \x escapes.
  EXPECT_EQ(catalogue_json(rows, true),
            R"({"next_after":"bad%FF%3A1","rows":[)"
            R"({"archive_hash":"7","file_name":"résumé.pdf","hash":"42","key":"<b>:\"1\"",)"
            R"("object":"/object/%3Cb%3E%3A%221%22","size":3,"uploaded":1700000000},)"
            R"({"archive_hash":null,"file_name":null,"hash":"43","key":"bad)" "\xef\xbf\xbd" R"(:1",)"
            R"("object":"/object/bad%FF%3A1","size":null,"uploaded":null}]})");
  // The first 18 characters are exactly {"next_after":null, so this checks the cursor alone and
  // leaves the rows to the comparison above.
  EXPECT_EQ(catalogue_json(rows, false).substr(0, 18), R"({"next_after":null)");
  EXPECT_EQ(catalogue_json({}, false), R"({"next_after":null,"rows":[]})");
}

// Letters, digits and "-._~" pass through, and the other bytes tried here become % and two
// upper-case hex digits. The slash is encoded as well, so "dir/a:b c" stays a single path segment.
TEST(CatalogueJson, PercentEncoding) {
  EXPECT_EQ(percent_encode_all("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode_all("dir/a:b c"), "dir%2Fa%3Ab%20c");
  EXPECT_EQ(percent_encode_all("?#&=+%"), "%3F%23%26%3D%2B%25");
  // The length 4 is given because the text starts with a NUL byte; without it the string would be
  // built empty and the test would compare nothing.
  EXPECT_EQ(percent_encode_all(std::string("\x00\x7f\x80\xff", 4)), "%00%7F%80%FF");
  EXPECT_EQ(percent_encode_all(""), "");
}

// ---- over the real binary ----

class Catalogue : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests below can take a
  // running server for granted.
  void SetUp() override { ASSERT_TRUE(server.start()) << server.stderr_text(); }
  // The server's own index file. Tests write rows straight into it while the server is running,
  // which makes thousands of keys cheap and allows metadata that an upload would not produce.
  fs::path index() const { return server.store() / "index.db"; }
  // GoogleTest builds a new fixture for every test, so each one has a server process of its own.
  ServerProcess server;
};

TEST_F(Catalogue, IndexPageStaysAsItWas) {
  for (const char* target : {"/", "/index.html"}) {
    HttpResponse res = server.get(target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, known::index_page);
    EXPECT_EQ(res.header("Content-Type"), "text/html");
  }
}

TEST_F(Catalogue, PageAndScriptAreSelfContained) {
  HttpResponse page = server.get("/catalogue");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  const std::string policy = page.header("Content-Security-Policy");
  // The semicolon after script-src 'self' is part of the check: it shows that no further source,
  // such as 'unsafe-inline', follows in that directive.
  for (const char* part : {"default-src 'none'", "connect-src 'self'", "script-src 'self';"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
  // prefix.
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u);
  // One script, from the page's own folder, and none inline.
  const std::string script_tag = "<script src=\"catalogue.js\" defer></script>";
  EXPECT_NE(page.body.find(script_tag), std::string::npos);
  // The first and the last occurrence being the same means there is exactly one, given that the
  // line above has found one.
  EXPECT_EQ(page.body.find("<script"), page.body.rfind("<script"));
  EXPECT_EQ(page.body.find("src="), page.body.rfind("src="));

  HttpResponse script = server.get("/catalogue.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(script.body.rfind("'use strict';", 0), 0u);
  for (const std::string* body : {&page.body, &script.body}) {
    // Besides full addresses, a quote followed by two slashes is looked for, since that form takes
    // the page's scheme and leads to another host. The remaining words are ways of turning text
    // into markup or code, which the page must do without because keys and file names come from
    // whoever uploads.
    for (const char* outside : {"http:", "https:", "\"//", "'//", "innerHTML", "outerHTML", "insertAdjacentHTML",
                                "document.write", "eval("}) {
      EXPECT_EQ(body->find(outside), std::string::npos) << outside;
    }
    // No address from the server's root ("/catalogue.json"): behind a proxy
    // the page lives under a path of its own.
    std::smatch absolute;
    // Matches a quote or equals sign followed by a slash and a letter or dot. "/catalogue.json" in
    // quotes is caught; "./object/" is not, because a dot stands before its slash, nor is a
    // closing tag, where it is "<".
    EXPECT_FALSE(std::regex_search(*body, absolute, std::regex("[\"'`=]/[A-Za-z.]"))) << absolute.str();
  }
  for (const char* target : {"/catalogue", "/catalogue.js"}) {
    EXPECT_EQ(http_request(server.port(), "HEAD", target).status, 200) << target;
  }
}

// Fills the index with shuffled keys, then follows next_after until it is null and compares the
// keys collected with the index's own order. A key skipped or repeated where two pages meet would
// show up as a difference.
TEST_F(Catalogue, JsonPagesThroughEveryKeyOnceInByteOrder) {
  std::vector<IndexRow> rows;
  // 2345 is 5 * 7 * 67 and shares no factor with 7919, so i * 7919 % count takes every value below
  // 2345 once. The keys are therefore distinct and are inserted out of order. If count is changed
  // to a multiple of 7919, keys collide.
  const int count = 2345;
  for (int i = 0; i < count; ++i) {
    // The prefixes "K", "k" and a two-byte UTF-8 letter tell byte order apart from an order that
    // ignores case or follows a language.
    const std::string key = (i % 3 == 0 ? "K" : i % 3 == 1 ? "k" : "\xc3\xa9") + std::to_string(i * 7919 % count) + ":" +
                            std::to_string(i % 11);
    // Some documents are damaged; their keys and hashes still list.
    const std::string metadata = i % 100 == 0 ? R"({"file_size":"many"})"
                                 : i % 101 == 0 ? "[]"
                                                : R"({"file_size":)" + std::to_string(i) + "}";
    rows.push_back({key, std::to_string(1000 + i), metadata});
  }
  // One more key, with the characters that would end a path or a query if they were left
  // unencoded. It brings the total to 2346.
  rows.push_back({"with/slash?and#hash:1", "7", "{}"});
  ASSERT_TRUE(write_index_rows(index(), rows));
  // The order is read back from the index instead of being sorted here. The size check after it
  // shows that no two rows shared a key.
  const std::vector<std::string> expected = index_keys_in_order(index());
  ASSERT_EQ(expected.size(), rows.size());

  std::vector<std::string> listed;
  std::map<std::string, nlohmann::json> by_key;
  std::string after;
  int pages = 0;
  // The bound of 10 ends the test if the cursor fails to advance; otherwise it would ask for the
  // same page forever.
  while (pages < 10) {
    ++pages;
    // The cursor goes in as it was received, because next_after is already percent-encoded.
    // Encoding it again would turn %3A into %253A and name a different key.
    HttpResponse res = server.get("/catalogue.json?limit=1000" + (after.empty() ? "" : "&after=" + after));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    const nlohmann::json page = nlohmann::json::parse(res.body);
    EXPECT_LE(page["rows"].size(), 1000u);
    for (const auto& row : page["rows"]) {
      listed.push_back(row["key"]);
      by_key[row["key"]] = row;
    }
    if (page["next_after"].is_null()) break;
    after = page["next_after"];
  }
  // 2346 rows at 1000 a page make pages of 1000, 1000 and 346. The third has a null cursor, so no
  // extra request for an empty page is made.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(listed, expected);
  // rows[i] has hash 1000 + i and, when undamaged, size i; so rows[5] gives 5 and "1005". Its
  // document records no upload time, hence the null.
  const nlohmann::json plain = by_key.at(rows[5].key);
  EXPECT_EQ(plain["size"], 5);
  EXPECT_EQ(plain["hash"], "1005");
  EXPECT_TRUE(plain["uploaded"].is_null());
  // Index 100 has a text as its size and index 101 an array as its whole document. Both must still
  // be listed with their hashes.
  const nlohmann::json damaged = by_key.at(rows[100].key);
  EXPECT_EQ(damaged["hash"], "1100");
  EXPECT_TRUE(damaged["size"].is_null());
  EXPECT_EQ(by_key.at(rows[101].key)["hash"], "1101");
  EXPECT_EQ(by_key.at("with/slash?and#hash:1")["object"], "/object/with%2Fslash%3Fand%23hash%3A1");

  // A page of one key after a key in the middle, the cursor percent-encoded.
  HttpResponse one = server.get("/catalogue.json?limit=1&after=" + url_encode(expected[1000]));
  const nlohmann::json page = nlohmann::json::parse(one.body);
  ASSERT_EQ(page["rows"].size(), 1u);
  // The cursor is exclusive: asking after expected[1000] starts at expected[1001]. Were it
  // inclusive, every page would repeat the last key of the one before.
  EXPECT_EQ(page["rows"][0]["key"], expected[1001]);
}

TEST_F(Catalogue, JsonRefusesABadLimit) {
  // "limit=" is a limit that is present but empty, which is refused; leaving the parameter out
  // gives the default.
  for (const char* query : {"limit=0", "limit=abc", "limit=", "limit=-3"}) {
    HttpResponse res = server.get(std::string("/catalogue.json?") + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.body, "Invalid limit") << query;
  }
  // A limit that is too large is accepted and lowered. The index has no keys in this test, so the
  // answer is an empty list and not an error.
  EXPECT_EQ(nlohmann::json::parse(server.get("/catalogue.json?limit=99999").body)["rows"].size(), 0u);
}

// ---- in a real browser ----

std::string utc_text(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The width and height in a PNG's IHDR chunk; {0, 0} when it is not a PNG.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
  // A PNG begins with 8 signature bytes, then the IHDR chunk: 4 bytes of length, 4 of type, 4 of
  // width and 4 of height. That makes 24 bytes, and the length check must come first because
  // word() reads without checking bounds.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  // Reads four bytes, highest first: 00 00 04 4C becomes 0x44C, which is 1100. The cast to
  // unsigned char keeps a byte above 0x7F from being widened as a negative number and spoiling the
  // bits already collected.
  auto word = [&bytes](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

// The first six cells of every row: key, size, upload time, file name, hash
// and archive hash, as text. The seventh holds the links and the button.
const char* const rows_script =
    "[...document.querySelectorAll('#rows tr')].map(tr => [...tr.cells].slice(0, 6).map(c => c.textContent))";
const char* const keys_script = "[...document.querySelectorAll('#rows tr td.key')].map(c => c.textContent)";
// The condition to wait for after opening the page; reading the table before it holds could catch
// it half filled.
const char* const loaded_script = "document.body.dataset.state === 'loaded'";

// Sets the order as a person does when choosing in the list.
nlohmann::json choose_order(const std::string& order) {
  // Assigning a value from script fires no event, so the change event is sent by hand or the page
  // would not notice. The order is pasted between single quotes and must not contain one. Being an
  // "eval" step, this adds an entry to the report's results.
  return {{"eval", "(s => { s.value = '" + order + "'; s.dispatchEvent(new Event('change')); })"
                   "(document.getElementById('sort'))"}};
}
nlohmann::json clear_filter() {
  // As with the order, the input event has to be sent by hand. This too takes up a place in the
  // results.
  return {{"eval", "(f => { f.value = ''; f.dispatchEvent(new Event('input')); })(document.getElementById('filter'))"}};
}

// An ordinary catalogue: releases of two programs and a model's checkpoints,
// in version order by hand, with sizes on either side of each unit and what
// each must read as.
struct Listed {
  std::string key;
  // Without a value, index_rows leaves the size out of the metadata, and the page is expected to
  // show an empty cell.
  std::optional<std::uint64_t> size;
  // The rounded size in the cell and the exact count in its tooltip.
  std::string size_text, size_title;
  std::int64_t uploaded;
  std::string file_name, hash;
};
// Tests depend on these positions and on the order, which compares numbers as numbers and puts a
// release after its candidates. 1023, 1024 and 1536 sit around the first unit step. 1048575 is one
// byte short of 1 MiB and must read "1.0 MiB", not "1024.0 KiB", so the unit is chosen with
// rounding in mind. Upload times and sizes do not follow the key order, so sorting by either
// visibly moves rows.
const std::vector<Listed> ordinary = {
    {"app:1.9.3", 1023, "1023 B", "1023 bytes", 1717200000, "app-1.9.3.tar.gz", "1290374458192837465"},
    {"app:1.10.0", 1024, "1.0 KiB", "1024 bytes", 1717800000, "app-1.10.0.tar.gz", "8812093847561029384"},
    {"app:2.0.0-rc1", 1536, "1.5 KiB", "1536 bytes", 1718400000, "app-2.0.0-rc1.tar.gz", "3374650192837465012"},
    {"app:2.0.0-rc2", 1048575, "1.0 MiB", "1048575 bytes", 1718500000, "app-2.0.0-rc2.tar.gz", "7765019283746501928"},
    {"app:2.0.0-rc10", 52428800, "50.0 MiB", "52428800 bytes", 1718600000, "app-2.0.0-rc10.tar.gz",
     "5019283746501928374"},
    {"app:2.0.0", 5368709120, "5.0 GiB", "5368709120 bytes", 1719000000, "app-2.0.0.tar.gz", "1928374650192837465"},
    {"app:9.1", 0, "0 B", "0 bytes", 1716000000, "", "17241709254077376921"},
    {"app:10.0", 1, "1 B", "1 byte", 1720000000, "app-10.0.txt", "9283746501928374650"},
    {"app-tools:1", 1649267441664, "1.5 TiB", "1649267441664 bytes", 1715000000, "tools.img", "6501928374650192837"},
    {"model:epoch-1", std::nullopt, "", "", 1721000000, "", "2837465019283746501"},
    {"model:epoch-2", 734003, "716.8 KiB", "734003 bytes", 1721100000, "checkpoint-2.pt", "4650192837465019283"},
    {"model:epoch-10", 10485759, "10.0 MiB", "10485759 bytes", 1721900000, "checkpoint-10.pt",
     "3746501928374650192"}};

// Turns the table into index rows. An unknown size or an empty file name is left out of the
// metadata altogether, so the page has to cope with the missing field and not with an empty one.
std::vector<IndexRow> index_rows(const std::vector<Listed>& listed) {
  std::vector<IndexRow> rows;
  for (const Listed& entry : listed) {
    nlohmann::json metadata = {{"file_modification_time", entry.uploaded}};
    if (entry.size) metadata["file_size"] = *entry.size;
    if (!entry.file_name.empty()) metadata["original_filename"] = entry.file_name;
    rows.push_back({entry.key, entry.hash, metadata.dump()});
  }
  return rows;
}

// The keys of `listed` (given in key order) in another order: stable, so
// that ties keep key order.
template <typename Less>
nlohmann::json keys_sorted(std::vector<Listed> listed, Less less) {
  // The list was taken by value, so sorting it here leaves the caller's table in key order.
  std::stable_sort(listed.begin(), listed.end(), less);
  nlohmann::json keys = nlohmann::json::array();
  for (const Listed& entry : listed) keys.push_back(entry.key);
  return keys;
}

// Saves a copy of a screenshot as NAME in $CRATEWARD_SCREENSHOTS when set.
void keep_screenshot(const fs::path& shot, const std::string& name) {
  const char* folder = std::getenv("CRATEWARD_SCREENSHOTS");
  // Unset and empty are treated alike: no copy is made and the test goes on.
  if (!folder || !*folder) return;
  fs::create_directories(folder);
  fs::copy_file(shot, fs::path(folder) / name, fs::copy_options::overwrite_existing);
}

class CatalogueInBrowser : public Catalogue {
 protected:
  void SetUp() override {
    // The browser is looked for before the server is started, so a machine without one skips the
    // test without starting a process. GTEST_SKIP returns from SetUp and the body is not run.
    auto found = find_chromium();
    if (!found) GTEST_SKIP() << "no chromium on the search path (or CRATEWARD_CHROMIUM): the page is not tested in a browser";
    chromium = *found;
    // Must stay last: a fatal failure inside this call returns from the base SetUp alone, and any
    // lines after it here would still run.
    Catalogue::SetUp();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  // Runs the steps and checks that the browser reported neither a failure nor page errors, so
  // every test using it fails on a script error in the page. These are EXPECTs, and a report may
  // come back short; callers therefore assert the number of results before indexing them.
  BrowserReport run(const nlohmann::json& steps) {
    BrowserReport report = run_browser(chromium, steps, scratch.path());
    EXPECT_EQ(report.failure, "");
    EXPECT_EQ(report.errors, nlohmann::json::array()) << report.errors.dump();
    return report;
  }
  std::string chromium;
  ScratchDir scratch;
};

TEST_F(CatalogueInBrowser, ShowsKeysAsTextWithLinksAndFilters) {
  // If this key were inserted as markup, a script element would turn up among the rows. The file
  // name below would run its onerror handler. The test looks for both effects.
  const std::string hostile = "<script>window.pwned=1</script>:x";
  const std::string hostile_name = "<img src=x onerror=\"window.pwned=2\">\xc3\xa9t\xc3\xa9.txt";
  const std::string accented = "\xc3\xa9t\xc3\xa9:2";
  // A real archive with one small file, so that one of the uploads has an archive hash to show.
  ArchiveMaker archives;
  const fs::path source = archives.source("site");
  write_file(source / "index.html", "<p>site</p>");
  const std::string archive = archives.tgz("site.tgz", source, {"index.html"});
  struct Upload {
    std::string key, body, filename;
    std::int64_t time;
    std::string href;  // the download link, percent-encoded by hand
  };
  const std::vector<Upload> uploads = {
      {"alpha:1", "alpha bytes", "alpha.txt", 1700000000, "./object/alpha%3A1"},
      {hostile, "hostile bytes", hostile_name, 1700000100,
       "./object/%3Cscript%3Ewindow.pwned%3D1%3C%2Fscript%3E%3Ax"},
      {accented, "accented", "", 1600000000, "./object/%C3%A9t%C3%A9%3A2"},
      {"site:1", archive, "site.tgz", 1750000000, "./object/site%3A1"},
      {"dir/sub:1", "in a folder", "", 1650000000, "./object/dir%2Fsub%3A1"}};
  for (const auto& upload : uploads) {
    // Goes through the server's own upload path, so hashes and metadata are those it records. The
    // upload time is then overwritten in the index, because the moment of the upload could not be
    // compared with a fixed text or order.
    ASSERT_EQ(server.put(url_encode(upload.key), upload.body,
                         upload.filename.empty() ? "" : "filename=" + url_encode(upload.filename)).status, 200);
    ASSERT_TRUE(set_index_upload_time(index(), upload.key, upload.time));
  }
  // Worked out from the content of the one file inside the archive, not from the archive's bytes;
  // the latter give the ordinary hash in the column before.
  const std::string archive_hash = std::to_string(tree_digest({one_shot_digest("<p>site</p>")}));
  // Builds the six cells expected for uploads[i]. The bound of 1024 keeps the size in plain bytes,
  // as this helper does not do the larger units.
  auto row = [&](std::size_t i) {
    const Upload& u = uploads[i];
    EXPECT_LT(u.body.size(), 1024u);  // shown in bytes
    return nlohmann::json::array({u.key, std::to_string(u.body.size()) + " B", utc_text(u.time), u.filename,
                                  digest_text(u.body), u.key == "site:1" ? archive_hash : ""});
  };
  const fs::path shot = scratch / "catalogue.png";
  // Each doubly braced entry becomes a JSON object with a single member, the step's name and its
  // argument. "eval" steps add to the results and the others do not, so adding or removing one
  // shifts the r[...] indexes below. Clearing the filter and choosing an order are evals as well,
  // which is why r[5], r[7], r[8] and r[10] are passed over.
  const nlohmann::json steps = {
      {{"open", url("/catalogue")}},
      {{"wait", loaded_script}},
      {{"eval", rows_script}},
      {{"eval", "[...document.querySelectorAll('#rows td.key a')].map(a => a.getAttribute('href'))"}},
      {{"eval", "Promise.all([...document.querySelectorAll('#rows td.key a')].map(a => fetch(a.href)"
                ".then(r => r.arrayBuffer()).then(b => Array.from(new Uint8Array(b)))))"}},
      {{"eval", "[typeof window.pwned, document.querySelectorAll('#rows script, #rows img').length, "
                "document.getElementById('status').textContent]"}},
      {{"screenshot", {shot.string(), 1100, 372}}},
      {{"type", {"#filter", "script"}}},
      {{"eval", rows_script}},
      clear_filter(),
      {{"type", {"#filter", "\xc3\x89T\xc3\x89"}}},  // upper case: keys and names both match
      {{"eval", rows_script}},
      clear_filter(),
      choose_order("time-desc"),
      {{"eval", keys_script}},
      choose_order("key-desc"),
      {{"eval", keys_script}}};
  const BrowserReport report = run(steps);
  ASSERT_EQ(report.results.size(), 12u) << report.failure;
  const nlohmann::json& r = report.results;
  // In key order: "<" < "a" < "d" < "s" < U+00E9.
  EXPECT_EQ(r[0], nlohmann::json::array({row(1), row(0), row(4), row(3), row(2)})) << r[0].dump();
  EXPECT_EQ(r[1], nlohmann::json::array({uploads[1].href, uploads[0].href, uploads[4].href, uploads[3].href,
                                         uploads[2].href}));
  // The downloads are compared as lists of byte values because the archive is binary; decoding it
  // as text would replace bytes that are not UTF-8.
  auto bytes = [&](std::size_t i) {
    nlohmann::json list = nlohmann::json::array();
    for (unsigned char c : uploads[i].body) list.push_back(c);
    return list;
  };
  EXPECT_EQ(r[2], nlohmann::json::array({bytes(1), bytes(0), bytes(4), bytes(3), bytes(2)}));
  // typeof still says "undefined", so neither the key nor the file name ran as script, and no
  // script or image element was created in the table.
  EXPECT_EQ(r[3], nlohmann::json::array({"undefined", 0, "5 keys"}));
  EXPECT_EQ(r[4], nlohmann::json::array({row(1)}));
  EXPECT_EQ(r[6], nlohmann::json::array({row(1), row(2)}));  // by its file name, and by its key
  // Newest first, from the times set above: 1750000000, 1700000100, 1700000000, 1650000000,
  // 1600000000.
  EXPECT_EQ(r[9], nlohmann::json::array({"site:1", hostile, "alpha:1", "dir/sub:1", accented}));
  EXPECT_EQ(r[11], nlohmann::json::array({accented, "site:1", "dir/sub:1", "alpha:1", hostile}));
  const auto [width, height] = png_size(read_file(shot));
  EXPECT_EQ(width, 1100u);
  EXPECT_EQ(height, 372u);
}

TEST_F(CatalogueInBrowser, HumanSizesAndVersionOrder) {
  ASSERT_TRUE(write_index_rows(index(), index_rows(ordinary)));
  nlohmann::json key_order = nlohmann::json::array();
  // The hand-written order of the table is the expected one. The check that follows makes sure the
  // server's byte order differs from it, without which the test could pass on a page that does not
  // sort.
  for (const Listed& entry : ordinary) key_order.push_back(entry.key);
  // Byte order, which the server lists in, is another: "app-tools:1" first,
  // "app:1.10.0" before "app:1.9.3", "model:epoch-10" before "model:epoch-2".
  ASSERT_NE(nlohmann::json(index_keys_in_order(index())), key_order);
  const fs::path shot = scratch / "catalogue-1400.png";
  const nlohmann::json steps = {
      {{"open", url("/catalogue")}},
      {{"wait", loaded_script}},
      {{"eval", rows_script}},
      {{"eval", "[...document.querySelectorAll('#rows td.size')].map(c => c.firstChild ? c.firstChild.title : '')"}},
      {{"screenshot", {shot.string(), 1400, 610}}},
      choose_order("key-desc"),
      {{"eval", keys_script}},
      choose_order("time"),
      {{"eval", keys_script}},
      choose_order("time-desc"),
      {{"eval", keys_script}},
      choose_order("size"),
      {{"eval", keys_script}},
      choose_order("size-desc"),
      {{"eval", keys_script}}};
  const BrowserReport report = run(steps);
  ASSERT_EQ(report.results.size(), 12u) << report.failure;
  const nlohmann::json& r = report.results;
  nlohmann::json rows = nlohmann::json::array(), titles = nlohmann::json::array();
  for (const Listed& entry : ordinary) {
    // The last cell is empty because index_rows writes no archive hash.
    rows.push_back({entry.key, entry.size_text, utc_text(entry.uploaded), entry.file_name, entry.hash, ""});
    titles.push_back(entry.size_title);
  }
  EXPECT_EQ(r[0], rows) << r[0].dump();
  EXPECT_EQ(r[1], titles);
  // Keys are unique, so the descending order is the exact reverse and ties need no thought.
  EXPECT_EQ(r[3], nlohmann::json(std::vector<nlohmann::json>(key_order.rbegin(), key_order.rend())));
  auto by_time = [](const Listed& a, const Listed& b) { return a.uploaded < b.uploaded; };
  EXPECT_EQ(r[5], keys_sorted(ordinary, by_time));
  // Descending swaps the arguments instead of reversing the sorted list. With a stable sort,
  // entries that compare equal then stay in key order, where a reversal would turn them round as
  // well.
  EXPECT_EQ(r[7], keys_sorted(ordinary, [&](const Listed& a, const Listed& b) { return by_time(b, a); }));
  // No size counts as the smallest.
  auto by_size = [](const Listed& a, const Listed& b) {
    // -1 sorts an unknown size below a real size of 0, so "model:epoch-1" comes before "app:9.1".
    // A double holds whole numbers exactly up to 2^53, far above the largest size in the table.
    return (a.size ? static_cast<double>(*a.size) : -1.0) < (b.size ? static_cast<double>(*b.size) : -1.0);
  };
  EXPECT_EQ(r[9], keys_sorted(ordinary, by_size));
  EXPECT_EQ(r[11], keys_sorted(ordinary, [&](const Listed& a, const Listed& b) { return by_size(b, a); }));
  const auto [width, height] = png_size(read_file(shot));
  EXPECT_EQ(width, 1400u);
  EXPECT_EQ(height, 610u);
  keep_screenshot(shot, "catalogue-1400.png");
}

TEST_F(CatalogueInBrowser, AddressKeepsFilterAndOrder) {
  ASSERT_TRUE(write_index_rows(index(), index_rows(ordinary)));
  // Filter text, chosen order, address fragment and visible keys are read in one step, so the four
  // can be compared as one state.
  const char* const state_script =
      "[document.getElementById('filter').value, document.getElementById('sort').value, location.hash, "
      "[...document.querySelectorAll('#rows tr td.key')].map(c => c.textContent)]";
  // Taken by position, so an entry inserted earlier in the table would change which key the filter
  // is expected to find.
  const std::string hash = ordinary[10].hash;  // model:epoch-2
  // history.back() and a new fragment take effect later, not during the call, so a wait follows
  // each before the state is read. The filter's text is selected before typing, so the first nine
  // digits replace "APP:2" and the rest are added to them. Typing in two pieces and pressing Enter
  // must still leave one history entry.
  const nlohmann::json steps = {
      {{"open", url("/catalogue#q=APP%3A2&sort=size-desc")}},
      {{"wait", loaded_script}},
      {{"eval", state_script}},
      {{"reload", true}},
      {{"wait", loaded_script}},
      {{"eval", state_script}},
      choose_order("time"),
      {{"eval", state_script}},
      {{"eval", "history.back()"}},
      {{"wait", "document.getElementById('sort').value === 'size-desc'"}},
      {{"eval", state_script}},
      // Typing makes one history entry, however many keys it takes.
      {{"eval", "document.getElementById('filter').select()"}},
      {{"type", {"#filter", hash.substr(0, 9)}}},
      {{"type", {"#filter", hash.substr(9)}}},
      {{"press", "Enter"}},
      {{"eval", state_script}},
      {{"eval", "history.back()"}},
      {{"wait", "document.getElementById('filter').value === 'APP:2'"}},
      {{"eval", state_script}},
      // An order the page does not know is its default.
      {{"eval", "location.hash = '#sort=constructor'"}},
      {{"wait", "document.getElementById('filter').value === ''"}},
      {{"eval", state_script}}};
  const BrowserReport report = run(steps);
  ASSERT_EQ(report.results.size(), 12u) << report.failure;
  const nlohmann::json& r = report.results;
  // "APP:2" finds the four app:2.0.0 keys whatever the case. By size, largest first, they are
  // 5368709120, 52428800, 1048575 and 1536 bytes.
  const nlohmann::json app2_by_size = {"app:2.0.0", "app:2.0.0-rc10", "app:2.0.0-rc2", "app:2.0.0-rc1"};
  const nlohmann::json shared = {"APP:2", "size-desc", "#q=APP%3A2&sort=size-desc", app2_by_size};
  EXPECT_EQ(r[0], shared);
  EXPECT_EQ(r[1], shared);  // after the reload
  EXPECT_EQ(r[3], nlohmann::json({"APP:2", "time", "#q=APP%3A2&sort=time",
                                  {"app:2.0.0-rc1", "app:2.0.0-rc2", "app:2.0.0-rc10", "app:2.0.0"}}));
  EXPECT_EQ(r[5], shared);  // back
  // The filter also searches hashes: all 19 digits match one row. The order chosen earlier stays
  // in the address beside the new filter.
  EXPECT_EQ(r[7], nlohmann::json({hash, "size-desc", "#q=" + hash + "&sort=size-desc", {"model:epoch-2"}}));
  EXPECT_EQ(r[9], shared);  // back once more: before the typing
  nlohmann::json all = nlohmann::json::array();
  for (const Listed& entry : ordinary) all.push_back(entry.key);
  // "constructor" is a name every ordinary JavaScript object inherits, so a page that looked the
  // order up in a plain object would seem to find it. The order falls back to "key" while the
  // address stays as typed, and the missing q empties the filter.
  EXPECT_EQ(r[11], nlohmann::json({"", "key", "#sort=constructor", all}));
}

TEST_F(CatalogueInBrowser, WorksUnderAPathPrefixWithLinksAndACopiedCurlLine) {
  const std::string prefix = "/tools/registry";
  PrefixProxy proxy(server.port(), prefix);
  ASSERT_TRUE(proxy.listening());
  const std::string origin = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string base = origin + prefix;
  struct Upload {
    std::string key, body, filename, encoded;
  };
  const std::vector<Upload> uploads = {{"alpha:1", "alpha bytes", "alpha notes.txt", "alpha%3A1"},
                                       {"dir/sub:2", "in a folder", "", "dir%2Fsub%3A2"}};
  // Uploads go straight to the server, so the proxy's list of targets holds the browser's requests
  // alone.
  for (const auto& upload : uploads) {
    ASSERT_EQ(server.put(url_encode(upload.key), upload.body,
                         upload.filename.empty() ? "" : "filename=" + url_encode(upload.filename)).status, 200);
  }
  // Uses the href property, which the browser has resolved against the page's address, and not the
  // attribute as written. A link that lost the prefix is therefore seen in its full form.
  const char* const fetch_all =
      "Promise.all([...document.querySelectorAll('#rows a')].map(a => fetch(a.href)"
      ".then(r => r.text().then(t => [a.href, r.status, t]))))";
  // The permission comes first, because reading the clipboard back needs it. The click is followed
  // by a wait for "Copied", since the copy finishes after the click returns. The last row's
  // command is read from its button's data, without copying.
  const nlohmann::json steps = {
      {{"grant", {origin, {"clipboardReadWrite", "clipboardSanitizedWrite"}}}},
      {{"open", base + "/catalogue"}},
      {{"wait", loaded_script}},
      {{"eval", keys_script}},
      {{"eval", fetch_all}},
      {{"click", "#rows tr:first-child button"}},
      {{"wait", "document.querySelector('#rows tr:first-child button').textContent === 'Copied'"}},
      {{"eval", "navigator.clipboard.readText()"}},
      {{"eval", "document.querySelector('#rows tr:last-child button').dataset.command"}}};
  const BrowserReport report = run(steps);
  ASSERT_EQ(report.results.size(), 4u) << report.failure;
  const nlohmann::json& r = report.results;
  EXPECT_EQ(r[0], nlohmann::json({"alpha:1", "dir/sub:2"}));
  // Per row: by key, by hash, the metadata; each answered through the proxy.
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& upload : uploads) {
    expected.push_back({base + "/object/" + upload.encoded, 200, upload.body});
    expected.push_back({base + "/object/" + digest_text(upload.body), 200, upload.body});
    // The expected metadata is asked of the server directly, so the comparison shows that the
    // proxied link leads to the same document.
    expected.push_back({base + "/meta/" + upload.encoded, 200, server.get("/meta/" + upload.encoded).body});
  }
  EXPECT_EQ(r[1], expected);
  const std::string line = "curl -OJ '" + base + "/object/alpha%3A1'";
  EXPECT_EQ(r[2], line);
  EXPECT_EQ(r[3], "curl -OJ '" + base + "/object/dir%2Fsub%3A2'");
  // Every request of the page stayed under the prefix (the browser's own
  // look for the site's icon aside).
  const std::vector<std::string> targets = proxy.targets();
  // Without this lower bound the loop below would pass on an empty list.
  ASSERT_GE(targets.size(), 9u);  // the page, its script, the data, six links
  for (const std::string& target : targets) {
    if (target != "/favicon.ico") {
      EXPECT_EQ(target.rfind(prefix + "/", 0), 0u) << target;
    }
  }

  // The copied line, run as it is, saves the file under its recorded name.
  const fs::path downloads = scratch / "downloads";
  fs::create_directories(downloads);
  CommandOptions options;
  options.host_program = true;
  // The folder is passed as $0 and not pasted into the script, so its name needs no quoting, and
  // "&&" keeps curl from writing elsewhere if cd fails. -sS is added after the copied line to
  // silence the progress display while still printing errors.
  const CommandResult curl = run_command({"/bin/bash", "-c", "cd \"$0\" && " + line + " -sS", downloads.string()}, options);
  EXPECT_EQ(curl.status, 0) << curl.err;
  // curl's -J takes the name from the response header. The space in it shows that the recorded
  // name came through whole; the last part of the address would have given "alpha%3A1".
  EXPECT_EQ(read_file(downloads / "alpha notes.txt"), "alpha bytes");
}

// A page served over plain HTTP from a host name other than loopback is no
// secure context, so it has no clipboard interface: the button copies the
// older way, through a selected text.
TEST_F(CatalogueInBrowser, CopiesWithoutASecureContext) {
  ASSERT_EQ(server.put("alpha:1", "alpha bytes").status, 200);
  const std::string insecure = "http://registry.test:" + std::to_string(server.port());
  const nlohmann::json steps = {
      {{"flags", {"--host-resolver-rules=MAP registry.test 127.0.0.1"}}},
      {{"open", insecure + "/catalogue"}},
      {{"wait", loaded_script}},
      {{"eval", "[window.isSecureContext, typeof navigator.clipboard]"}},
      {{"click", "#rows tr:first-child button"}},
      {{"wait", "document.querySelector('#rows tr:first-child button').textContent !== 'Copy curl'"}},
      {{"eval", "document.querySelector('#rows tr:first-child button').textContent"}},
      {{"grant", {url(""), {"clipboardReadWrite", "clipboardSanitizedWrite"}}}},
      {{"open", url("/catalogue")}},
      {{"eval", "navigator.clipboard.readText()"}}};
  const BrowserReport report = run(steps);
  ASSERT_EQ(report.results.size(), 3u) << report.failure;
  EXPECT_EQ(report.results[0], nlohmann::json({false, "undefined"}));
  EXPECT_EQ(report.results[1], "Copied");
  // The line names the first page's host, which proves that it was copied there and not on the
  // page that read it.
  EXPECT_EQ(report.results[2], "curl -OJ '" + insecure + "/object/alpha%3A1'");
}

TEST_F(CatalogueInBrowser, ReadableOnANarrowScreenWithVisibleFocus) {
  std::vector<Listed> listed = ordinary;
  // A key and a file name far wider than the window. The size texts stay empty because this test
  // does not compare them.
  listed.push_back({"dataset:imagenet-subset-resized-224px-with-random-crops-and-flips-2024-06-30", 987654321,
                    "", "", 1722000000, "imagenet-subset-resized-224px-with-random-crops-and-flips.tar.zst",
                    "11223344556677889900"});
  ASSERT_TRUE(write_index_rows(index(), index_rows(listed)));
  const fs::path shot = scratch / "catalogue-420.png";
  // Every element inside the window, none wider inside than its box, the
  // rows as blocks with each key on a line of its own width.
  const char* const measure =
      "(() => { const width = document.documentElement.clientWidth;"
      " const outside = [...document.body.querySelectorAll('*')].filter(e => {"
      "   const r = e.getBoundingClientRect(); return r.width > 0 && (r.left < -0.5 || r.right > width + 0.5); })"
      "   .map(e => e.tagName + '.' + e.className);"
      " const overflowing = [...document.body.querySelectorAll('*')].filter(e => e.clientWidth > 0 &&"
      "   e.scrollWidth > e.clientWidth + 1).map(e => e.tagName + '.' + e.className);"
      " const keys = [...document.querySelectorAll('#rows td.key')];"
      " return [width, document.documentElement.scrollWidth, outside, overflowing,"
      "   [...new Set([...document.querySelectorAll('#rows tr, #rows td:not(:empty)')]"
      "     .map(e => getComputedStyle(e).display))],"
      "   Math.min(...keys.map(k => k.clientWidth)) >= width * 0.8,"
      "   keys.filter(k => k.firstChild.getClientRects().length > 1).map(k => k.textContent)]; })()";
  // Describes the focused element: its tag, the class of its table cell if it is in one, and
  // whether its outline is at least 2 pixels wide.
  const char* const focused =
      "(e => [e.tagName, e.closest('td') ? e.closest('td').className : '', getComputedStyle(e).outlineStyle,"
      " parseFloat(getComputedStyle(e).outlineWidth) >= 2])(document.activeElement)";
  // The measurements follow the screenshot step because they expect its width of 420. Focus is
  // then read after 1, 3 and 6 presses of Tab in total: the filter, past the order list to the
  // first key's link, and past the hash and metadata links to the copy button. A new control
  // anywhere before these shifts the counts.
  const nlohmann::json steps = {
      {{"open", url("/catalogue")}},
      {{"wait", loaded_script}},
      {{"screenshot", {shot.string(), 420, 900}}},
      {{"eval", measure}},
      {{"press", "Tab"}},
      {{"eval", focused}},
      {{"press", "Tab"}},
      {{"press", "Tab"}},
      {{"eval", focused}},
      {{"press", "Tab"}},
      {{"press", "Tab"}},
      {{"press", "Tab"}},
      {{"eval", focused}}};
  const BrowserReport report = run(steps);
  ASSERT_EQ(report.results.size(), 4u) << report.failure;
  const nlohmann::json& r = report.results;
  // Only the long key takes more than one line.
  EXPECT_EQ(r[0], nlohmann::json({420, 420, nlohmann::json::array(), nlohmann::json::array(), {"block"}, true,
                                  {listed.back().key}}))
      << r[0].dump();
  EXPECT_EQ(r[1], nlohmann::json({"INPUT", "", "solid", true}));  // the filter
  EXPECT_EQ(r[2], nlohmann::json({"A", "key", "solid", true}));  // past the order: the first key
  EXPECT_EQ(r[3], nlohmann::json({"BUTTON", "fetch", "solid", true}));  // its hash, metadata, copy button
  const auto [width, height] = png_size(read_file(shot));
  EXPECT_EQ(width, 420u);
  EXPECT_EQ(height, 900u);
  keep_screenshot(shot, "catalogue-420.png");
}

TEST_F(CatalogueInBrowser, ManyKeysLoadPageByPage) {
  std::vector<IndexRow> rows;
  // More than the 10000 rows one response may hold, so the page has to follow next_after at least
  // once to count them all.
  const int count = 12000;
  for (int i = 0; i < count; ++i) {
    // Starting at 100000 gives every number six digits, so byte order and numeric order agree and
    // row n is easy to name.
    rows.push_back({"key:" + std::to_string(100000 + i), std::to_string(i),
                    R"({"file_size":)" + std::to_string(i) + R"(,"file_modification_time":)" + std::to_string(1700000000 + i) + "}"});
  }
  ASSERT_TRUE(write_index_rows(index(), rows));
  const nlohmann::json steps = {
      {{"open", url("/catalogue")}},
      {{"wait", loaded_script}},
      {{"eval", "[document.querySelectorAll('#rows tr').length, document.getElementById('more').hidden, "
                "document.getElementById('status').textContent]"}},
      {{"eval", "document.getElementById('more').click()"}},
      {{"eval", "[document.querySelectorAll('#rows tr').length, "
                "document.querySelector('#rows tr:last-child td').textContent]"}},
      {{"type", {"#filter", "key:111999"}}},
      {{"eval", rows_script}}};
  const BrowserReport report = run(steps);
  ASSERT_EQ(report.results.size(), 4u) << report.failure;
  // All 12000 keys are counted but 1000 rows are drawn, and the button for more is visible.
  EXPECT_EQ(report.results[0], nlohmann::json::array({1000, false, "12000 keys, showing the first 1000"}));
  // One click draws the next 1000. The last of the 2000 rows is i = 1999, hence key:101999.
  EXPECT_EQ(report.results[2], nlohmann::json::array({2000, "key:101999"}));
  // The last key of all was not yet among the rows drawn, so the filter must search everything
  // loaded and not the visible table. Its size of 11999 bytes is 11.72 KiB, shown as 11.7.
  EXPECT_EQ(report.results[3], nlohmann::json::array({nlohmann::json::array(
                                   {"key:111999", "11.7 KiB", utc_text(1700011999), "", "11999", ""})}));
}

}  // namespace
}  // namespace crateward::testing
