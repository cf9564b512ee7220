// Downloads under their own names: the Content-Disposition text for plain,
// hostile and non-ASCII names (RFC 6266 and RFC 8187), and over the real
// binary with curl -OJ saving into a scratch folder.
#include <gtest/gtest.h>
#include <optional>

#include "service/content_disposition.h"
#include "digests.h"
#include "index_file.h"
#include "printable.h"
#include "programs.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// Checks the header text that gives a download its file name, first as a pure function and then as
// sent by a running server. The table tests compare whole strings, so quoting, the order of the
// two forms and the replacement of characters are all pinned down. The later tests upload a name
// or write a metadata row straight into the index, then fetch the object and look at the header or
// at the file curl saves. Each fetch depends on the bytes having been stored by an earlier upload
// in the same test.
TEST(ContentDisposition, Names) {
  struct Row {
    std::string name;
    // nullopt stands for no header at all, which is a different result from an empty string.
    std::optional<std::string> value;
  };
  // Valid characters beyond ASCII become one "_" each in the plain form and bring in filename*;
  // invalid bytes become one "_" per byte. So "bad\xff\xc3(.bin" loses two bytes, is left pure
  // ASCII and gets no filename*. The row with a NUL passes its length, 12, because the literal
  // would otherwise end at "nul".
  const Row rows[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\""},
      {"report 2024 (final).pdf", "attachment; filename=\"report 2024 (final).pdf\""},
      {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\""},
      {"a'b;c=d,e.txt", "attachment; filename=\"a'b;c=d,e.txt\""},
      // Paths are cut at the last separator of either kind.
      {"../../etc/passwd", "attachment; filename=\"passwd\""},
      {"C:\\Users\\me\\evil.bat", "attachment; filename=\"evil.bat\""},
      {"dir/sub\\mixed/name.txt", "attachment; filename=\"name.txt\""},
      {"/abs", "attachment; filename=\"abs\""},
      // Control characters become "_", in both forms.
      {"line\r\nSet-Cookie: x.txt", "attachment; filename=\"line__Set-Cookie: x.txt\""},
      {std::string("nul\0tab\t.txt", 12), "attachment; filename=\"nul_tab_.txt\""},
      {"del\x7f.txt", "attachment; filename=\"del_.txt\""},
      // RFC 6266 section 5: the euro sign, one character, three bytes.
      {"\xe2\x82\xac rates", "attachment; filename=\"_ rates\"; filename*=UTF-8''%E2%82%AC%20rates"},
      {"\xc3\xa9t\xc3\xa9 \"q\".txt",
       "attachment; filename=\"_t_ \\\"q\\\".txt\"; filename*=UTF-8''%C3%A9t%C3%A9%20%22q%22.txt"},
      // A four-byte character and attr-char punctuation kept as it is.
      {"\xf0\x9f\x93\xa6!#$&+-.^_`|~", "attachment; filename=\"_!#$&+-.^_`|~\"; filename*=UTF-8''%F0%9F%93%A6!#$&+-.^_`|~"},
      // Bytes that are not UTF-8 are replaced, so filename* stays UTF-8.
      {"bad\xff\xc3(.bin", "attachment; filename=\"bad__(.bin\""},
      {"\xe0\x80\xaf.bin", "attachment; filename=\"___.bin\""},  // overlong "/"
      {"\xed\xa0\x80.bin", "attachment; filename=\"___.bin\""},  // a surrogate
      {"\xc3\xa9\xff.bin", "attachment; filename=\"__.bin\"; filename*=UTF-8''%C3%A9_.bin"},
      // Nothing left to name.
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {"a\\", std::nullopt},
      {".", std::nullopt},
      {"x/..", std::nullopt},
      {"...", "attachment; filename=\"...\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(content_disposition(row.name), row.value) << printable(row.name);
  }
}

TEST(ContentDisposition, FromMetadataDocuments) {
  struct Row {
    std::string document;
    std::optional<std::string> value;
  };
  // Only a string member of an object counts as a name. The array row holds the right words as
  // elements, which must not pass for a member and its value.
  const Row rows[] = {
      {R"({"original_filename":"a.txt","file_size":1})", "attachment; filename=\"a.txt\""},
      {R"({"file_size":1})", std::nullopt},
      {R"({"original_filename":5})", std::nullopt},
      {R"({"original_filename":null})", std::nullopt},
      {R"({"original_filename":["a.txt"]})", std::nullopt},
      {R"({"original_filename":""})", std::nullopt},
      {R"(["original_filename","a.txt"])", std::nullopt},
      {R"("original_filename")", std::nullopt},
      {"null", std::nullopt},
      {"17", std::nullopt},
  };
  for (const auto& row : rows) {
    // The parser throws on malformed text, so every row has to be well-formed JSON, however odd
    // its shape.
    EXPECT_EQ(download_disposition(nlohmann::json::parse(row.document)), row.value) << row.document;
  }
}

// ---- over the real binary ----

class Downloads : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server.start()) << server.stderr_text(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  // GoogleTest builds a new fixture for each test, so each one runs its own server process.
  ServerProcess server;
};

TEST_F(Downloads, CurlSavesUnderTheNameAndNeverOutsideItsFolder) {
  struct Row {
    std::string filename_query;  // as uploaded, percent-encoded
    std::string saved;           // what curl -OJ writes
  };
  // "..%2F..%2Fetc%2Fpasswd" decodes to "../../etc/passwd" and is cut to "passwd". In the last row
  // each two-byte character gives a single "_".
  const Row rows[] = {{"report%202024.pdf", "report 2024.pdf"},
                      {"..%2F..%2Fetc%2Fpasswd", "passwd"},
                      {"C%3A%5CUsers%5Cme%5Cevil.bat", "evil.bat"},
                      {"%2Ftmp%2Fplanted", "planted"},
                      {"%C3%A9t%C3%A9.bin", "_t_.bin"}};  // curl reads only the plain form
  int n = 0;
  for (const auto& row : rows) {
    ScratchDir root;
    // Two levels down, so that a name climbing by "../../" would still land under root, where the
    // scan below finds it.
    const fs::path folder = root / "a" / "b";
    fs::create_directories(folder);
    // The key is part of the stored bytes too, so a file holding another row's content is noticed.
    const std::string key = "name:" + std::to_string(n++);
    ASSERT_EQ(server.put(key, "bytes of " + key, "filename=" + row.filename_query).status, 200);
    // -f makes curl fail on an HTTP error instead of saving the error page. The URL stands
    // unquoted in the shell command, which works because these keys hold only letters, digits and
    // a colon.
    ASSERT_TRUE(run_program({"/bin/sh", "-c", "cd '" + folder.string() + "' && curl -s -f -OJ " + url("/object/" + key)}))
        << row.filename_query;
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root.path()).string());
    }
    // Comparing the whole list demands exactly one file, in the right folder and under the right
    // name.
    EXPECT_EQ(names, std::vector<std::string>{"a/b/" + row.saved}) << row.filename_query;
    // The expectation above does not end the test, so a missing file must be ruled out before it
    // is read.
    if (fs::exists(folder / row.saved)) { EXPECT_EQ(read_file(folder / row.saved), "bytes of " + key); }
  }
  // The scan covers only the scratch folder, so the absolute name is checked by itself. A file
  // left there beforehand would fail this too.
  EXPECT_FALSE(fs::exists("/tmp/planted"));
}

TEST_F(Downloads, HeaderOnlyForKeysWithAName) {
  ASSERT_EQ(server.put("n:1", "abc", "filename=" + url_encode("\xe2\x82\xac rates \"x\".txt")).status, 200);
  ASSERT_EQ(server.put("plain:1", "abc").status, 200);
  const std::string expected =
      "attachment; filename=\"_ rates \\\"x\\\".txt\"; filename*=UTF-8''%E2%82%AC%20rates%20%22x%22.txt";
  for (const char* method : {"GET", "HEAD"}) {
    EXPECT_EQ(http_request(server.port(), method, "/object/n:1").header("Content-Disposition"), expected) << method;
  }
  // A partial answer of one byte still carries the full name.
  EXPECT_EQ(server.get("/object/n:1", {{"Range", "bytes=0-0"}}).header("Content-Disposition"), expected);
  // By hash, and for a key without a name, there is no name to give.
  EXPECT_FALSE(server.get("/object/" + digest_text("abc")).has_header("Content-Disposition"));
  // This key holds the same bytes as n:1, so the name belongs to the key and not to the content.
  EXPECT_FALSE(server.get("/object/plain:1").has_header("Content-Disposition"));
  EXPECT_FALSE(server.get("/hash/n:1").has_header("Content-Disposition"));
  // Python's own decoder of RFC 8187 reads the name back.
  const std::string value = expected.substr(expected.find("UTF-8''") + 7);
  ScratchDir scratch;
  // The value can stand in single quotes because its percent-encoded text contains none. With
  // "strict", bytes that are not UTF-8 raise an error, and the command fails.
  ASSERT_TRUE(run_program({"/bin/sh", "-c", "python3 -c 'import sys, urllib.parse; "
                                            "sys.stdout.write(urllib.parse.unquote(sys.argv[1], \"utf-8\", \"strict\"))' '" +
                                                value + "' > " + (scratch / "name").string()}));
  EXPECT_EQ(read_file(scratch / "name"), "\xe2\x82\xac rates \"x\".txt");
}

TEST_F(Downloads, DamagedMetadataNeverStopsADownload) {
  // Puts the bytes in the store, so that the rows written below can point at their hash.
  ASSERT_EQ(server.put("ok:1", "abc").status, 200);
  const std::string hash = digest_text("abc");
  const std::string documents[] = {R"({"original_filename":5})", R"({"original_filename":{"a":1}})",
                                   R"(["x"])", R"("text")", "null", "{}", R"({"original_filename":"dir/"})"};
  int n = 0;
  for (const auto& document : documents) {
    const std::string key = "damaged:" + std::to_string(n++);
    // Writing to the index file directly bypasses the upload, which takes a name as a query and
    // not a whole document.
    ASSERT_TRUE(write_index_rows(server.store() / "index.db", {{key, hash, document}}));
    HttpResponse res = server.get("/object/" + key);
    EXPECT_EQ(res.status, 200) << document;
    EXPECT_EQ(res.body, "abc") << document;
    EXPECT_FALSE(res.has_header("Content-Disposition")) << document;
    // The ETag shows that the rest of the head is intact when the name is left out.
    EXPECT_EQ(res.header("ETag"), "\"" + hash + "\"") << document;
  }
}

// The stored text is parsed only when it may name the file; a name written
// with escapes in its member's name is a name all the same.
TEST_F(Downloads, NameFoundInEveryWayTheDocumentMayWriteIt) {
  ASSERT_EQ(server.put("stored:1", "abc").status, 200);
  const std::string hash = digest_text("abc");
  const struct {
    std::string document;
    std::optional<std::string> header;
  } rows[] = {{R"({"file_size":3,"original_filename":"a.txt"})", "attachment; filename=\"a.txt\""},
              {R"({"original\u005ffilename":"b.txt"})", "attachment; filename=\"b.txt\""},
              {R"({"\u006friginal_filename":"c.txt"})", "attachment; filename=\"c.txt\""},
              {R"({"file_size":3,"note":"\u00e9"})", std::nullopt},
              {R"({"file_size":3,"file_modification_time":1})", std::nullopt},
              {R"({"original_filename_x":"d.txt"})", std::nullopt}};
  int n = 0;
  for (const auto& row : rows) {
    const std::string key = "written:" + std::to_string(n++);
    ASSERT_TRUE(write_index_rows(server.store() / "index.db", {{key, hash, row.document}}));
    const HttpResponse res = server.get("/object/" + key);
    EXPECT_EQ(res.status, 200) << row.document;
    // Absence is tested by has_header, so an empty header would not pass for none.
    if (row.header) {
      EXPECT_EQ(res.header("Content-Disposition"), *row.header) << row.document;
    } else {
      EXPECT_FALSE(res.has_header("Content-Disposition")) << row.document;
    }
  }
}

}  // namespace
}  // namespace crateward::testing
