// The handoff library: install-path extraction, path equality, same-file
// comparison and the handoff decision.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include <gtest/gtest.h>

#include "handoff/decision.h"
#include "handoff/install_path.h"
#include "handoff/paths.h"
#include "handoff/registry_reader.h"
#include "handoff_test.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using handoff::extract_install_path;
using nlohmann::json;

// Counts heap allocations while `counting` is set (this test binary only).
// Both operators are replaced, so malloc/free pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Atomic because the replaced operator new below serves the whole process, so a thread of the test
// framework may read it while a test sets it. A test zeroes `allocations` first, then sets this
// flag, and clears it before its first EXPECT, since the framework's own messages allocate too and
// would be counted.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// The array and nothrow forms forward here by default, so they are counted as well; the
// over-aligned forms are separate and are not. malloc(0) may return null, which would be mistaken
// for exhausted memory, so a request for 0 bytes asks for 1.
void* operator new(std::size_t n) {
  // Counted before malloc is tried, so a request that ends in bad_alloc is counted too.
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form where it knows the type. It has to end in free as well,
// because the memory came from malloc; the size is not needed.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ExtractInstallPath, FollowsTheRouteAndNothingElse) {
  struct Row { const char* document; std::optional<std::string_view> expected; const char* what; };
  // `expected` tells two outcomes apart: an empty view means installPath is there and empty,
  // nullopt means the route broke off somewhere. In the escapes row the JSON text C:\\a\"b has to
  // come out as C:\a"b, so the comparison is with the decoded value, not with the text as written.
  const Row rows[] = {
      {R"({"version":2,"plugins":{"kvt@drovia":[{"installPath":"/path/to/kvt","version":"1.8.5"}]}})", "/path/to/kvt", "valid"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":""}]}})", "", "empty string is present"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":"C:\\a\"b"}]}})", "C:\\a\"b", "escapes resolved"},
      {R"({"version":"junk","plugins":{"kvt@drovia":[{"installPath":"/v"}]}})", "/v", "top-level version ignored"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":"/first"},{"installPath":"/second"}]}})", "/first", "first entry wins"},
      {R"({"plugins":{"other@mp":[{"installPath":"/x"}]}})", std::nullopt, "other plugin id"},
      {R"({"plugins":{"KVT@drovia":[{"installPath":"/x"}]}})", std::nullopt, "letter case differs"},
      {R"([1,2])", std::nullopt, "document is an array"},
      {R"("text")", std::nullopt, "document is a string"},
      {R"(7)", std::nullopt, "document is a number"},
      {R"(null)", std::nullopt, "document is null"},
      {R"({"version":2})", std::nullopt, "no plugins"},
      {R"({"plugins":[{"kvt@drovia":[]}]})", std::nullopt, "plugins is an array"},
      {R"({"plugins":{"kvt@drovia":{"installPath":"/x"}}})", std::nullopt, "entries is an object"},
      {R"({"plugins":{"kvt@drovia":"/x"}})", std::nullopt, "entries is a string"},
      {R"({"plugins":{"kvt@drovia":[]}})", std::nullopt, "entries is empty"},
      {R"({"plugins":{"kvt@drovia":[{"version":"1"},{"installPath":"/second"}]}})", std::nullopt, "first has no installPath"},
      {R"({"plugins":{"kvt@drovia":["/x",{"installPath":"/second"}]}})", std::nullopt, "first is not an object"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":5}]}})", std::nullopt, "number"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":true}]}})", std::nullopt, "boolean"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":null}]}})", std::nullopt, "null"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":["/x"]}]}})", std::nullopt, "array"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":{"p":"/x"}}]}})", std::nullopt, "object"},
  };
  for (const Row& row : rows) {
    // Kept in a named variable because the result is a view into it and has to stay valid through
    // the comparison and its failure message.
    const json document = json::parse(row.document);
    EXPECT_EQ(extract_install_path(document), row.expected) << row.what;
  }
}

TEST(ExtractInstallPath, ResultIsAViewIntoTheDocument) {
  const json document = json::parse(R"({"plugins":{"kvt@drovia":[{"installPath":"/p"}]}})");
  const auto result = extract_install_path(document);
  ASSERT_TRUE(result);
  // Pointers are compared, not text: a copy with equal characters would pass a text comparison but
  // sit at another address. The const operator[] must not be given a missing key, and the
  // ASSERT_TRUE above has shown that the route exists.
  EXPECT_EQ(result->data(), document["plugins"]["kvt@drovia"][0]["installPath"].get_ref<const std::string&>().data());
}

TEST(ExtractInstallPath, AllocatesNothing) {
  // Parsed before counting starts, as parsing allocates. The three cover a route that is found,
  // one that breaks off at the plugin's name and a root of the wrong kind, so both success and
  // failure must come without an allocation.
  const json documents[] = {
      json::parse(R"({"version":2,"plugins":{"a":1,"kvt@drovia":[{"installPath":"/path/to/kvt","version":"1.8.5"}]}})"),
      json::parse(R"({"version":2,"plugins":{"other@mp":[{"installPath":"/x"}]}})"),
      json::parse(R"([1,2,3])"),
  };
  allocations = 0;
  counting = true;
  std::size_t found = 0;
  // Summing the results gives the calls an effect that is checked afterwards. Of the three
  // documents one names the plugin, so `found` must be 1; without that check a lookup that gave up
  // at once would also allocate nothing.
  for (const json& d : documents) found += extract_install_path(d).has_value();
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(found, 1u);
}

// `text` read by the route reader, pulled in pieces of `piece` bytes, or of
// as much as the reader asks for (piece 0), as a file gives it.
json read_in_pieces(const std::string& text, std::size_t piece) {
  std::size_t at = 0;
  return handoff::read_registry_route([&](char* into, std::size_t capacity) {
    const std::size_t n = std::min({piece == 0 ? capacity : piece, capacity, text.size() - at});
    std::copy_n(text.data() + at, n, into);
    at += n;
    return n;
  });
}

std::string naming(std::string_view install_path_json) {
  // The argument is inserted as it is, so it must bring its own quotes; that also lets a test put
  // in malformed strings, numbers or arrays. A different plugin with the path /other stands first,
  // so a reader that took the first installPath it met would return the wrong value. More members
  // follow the path, so the reader has to carry on correctly after it.
  return R"({"version":2,"plugins":{"a@b":[{"installPath":"/other"}],"kvt@drovia":[{"installPath":)" +
         std::string(install_path_json) + R"(,"version":"1.0.0"}]}})";
}

// The start-up reader against nlohmann's full parse, on the inputs where a
// hand-written JSON reader most easily disagrees with it.
TEST(RegistryReader, AcceptsWhatNlohmannAcceptsAndFindsTheSamePath) {
  using namespace std::string_literals;
  struct Row { const char* what; std::string text; bool valid; std::optional<std::string> expected; };
  const std::string with_a = naming(R"("/a")");
  // Arrays and objects nested in turn `levels` deep off the route; the
  // closer at depth `wrong` (1 is the outermost) of the other kind.
  const auto nested = [](int levels, int wrong) {
    std::string open, close;
    for (int depth = 1; depth <= levels; ++depth) {
      const bool object = depth % 2 == 0;
      open += object ? R"({"k":)" : "[";
      close.insert(0, 1, (object != (depth == wrong)) ? '}' : ']');
    }
    return R"({"other":)" + open + "0" + close + R"(,"plugins":{"kvt@drovia":[{"installPath":"/a"}]}})";
  };
  const Row rows[] = {
      {"plain", with_a, true, "/a"},
      {"byte order mark", "\xEF\xBB\xBF" + with_a, true, "/a"},
      {"byte order mark after a space", " \xEF\xBB\xBF" + with_a, false, {}},
      {"half a byte order mark", "\xEF\xBB" + with_a, false, {}},
      {"surrounding whitespace", " \t\r\n" + with_a + "\n\r\t ", true, "/a"},
      {"empty text", "", false, {}},
      {"whitespace only", " \n", false, {}},
      {"trailing text", with_a + " x", false, {}},
      {"a second document", with_a + "{}", false, {}},
      {"a NUL where a value belongs", "[1,\0]"s, false, {}},
      {"a NUL inside a string", naming("\"/a\0b\""s), false, {}},
      {"an escaped NUL", naming(R"("/a\u0000b")"), true, "/a\0b"s},
      {"a raw tab in a string", naming("\"/a\tb\""), false, {}},
      {"DEL in a string", naming("\"/a\x7F\""), true, "/a\x7F"},
      {"multi-byte UTF-8", naming("\"/\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\""), true, "/\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"overlong UTF-8", naming("\"/\xC0\xAF\""), false, {}},
      {"a surrogate in UTF-8", R"({"x":")" "\xED\xA0\x80" R"("})", false, {}},
      {"UTF-8 above U+10FFFF", "[\"\xF4\x90\x80\x80\"]", false, {}},
      {"truncated UTF-8", "[\"\xE2\x82\"]", false, {}},
      // \u escapes: each length of UTF-8 at both of its ends, the code
      // points around the surrogates, and hex digits of either case and
      // their neighbours in ASCII.
      {"escapes of one and two bytes", naming(R"("/\u007F\u0080\u07FF")"), true, "/\x7F\xC2\x80\xDF\xBF"},
      {"escapes of three bytes", naming(R"("/\u0800\uD7FF\uE000\uFFFF")"), true,
       "/\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"an escaped surrogate pair", naming(R"("/\uD834\uDD1E")"), true, "/\xF0\x9D\x84\x9E"},
      {"the lowest and the highest surrogate pair", naming(R"("/\uD800\uDC00\uDBFF\uDFFF")"), true,
       "/\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lower-case hex digits", naming(R"("/\uabcd\uef01\udbff\udfff")"), true, "/\xEA\xAF\x8D\xEE\xBC\x81\xF4\x8F\xBF\xBF"},
      {"upper-case hex digits", naming(R"("/\uABCD\uEF01")"), true, "/\xEA\xAF\x8D\xEE\xBC\x81"},
      {"'/' among hex digits", naming(R"("/\u00/0")"), false, {}},
      {"':' among hex digits", naming(R"("/\u00:0")"), false, {}},
      {"'@' among hex digits", naming(R"("/\u00@0")"), false, {}},
      {"'G' among hex digits", naming(R"("/\u00G0")"), false, {}},
      {"'`' among hex digits", naming(R"("/\u00`0")"), false, {}},
      {"'g' among hex digits", naming(R"("/\u00g0")"), false, {}},
      {"an unpaired high surrogate", naming(R"("/\uD800")"), false, {}},
      {"a high surrogate before a non-surrogate", naming(R"("/\uD800\u0041")"), false, {}},
      {"a high surrogate before another", naming(R"("/\uDBFF\uDBFF")"), false, {}},
      {"a high surrogate before U+E000", naming(R"("/\uD800\uE000")"), false, {}},
      {"a lone low surrogate", naming(R"("/\uDC00")"), false, {}},
      {"the highest lone low surrogate", naming(R"("/\uDFFF")"), false, {}},
      {"a surrogate pair reversed", naming(R"("/\uDC00\uD800")"), false, {}},
      {"a short \\u escape", naming(R"("/\u12")"), false, {}},
      {"an unknown escape", naming(R"("/\x41")"), false, {}},
      {"1e400 off the route", R"({"n":1e400,"plugins":{"kvt@drovia":[{"installPath":"/a"}]}})", false, {}},
      {"-1e400", "[-1e400]", false, {}},
      {"an integer past a double", "[" + std::string(400, '9') + "]", false, {}},
      {"308 integer digits", "[" + std::string(308, '9') + "]", true, {}},
      {"past 64 bits, still finite", "[18446744073709551616,-9223372036854775809]", true, {}},
      {"underflow is zero", "[1e-400,0e400,-0,-0.0]", true, {}},
      {"a leading zero", "[01]", false, {}},
      {"a bare point", "[1.]", false, {}},
      {"a bare exponent", "[1e]", false, {}},
      {"a lone minus", "[-]", false, {}},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), true, {}},
      {"deep nesting on the route", naming(std::string(100000, '[') + std::string(100000, ']')), true, {}},
      {"deep nesting left open", std::string(100000, '['), false, {}},
      {"deep nesting of both kinds", nested(200, 0), true, "/a"},
      {"deep nesting, the outermost closed by the other kind", nested(200, 1), false, {}},
      {"deep nesting, one closed by the other kind past 64 levels", nested(200, 66), false, {}},
      {"deep nesting, one closed by the other kind within 64 levels", nested(200, 150), false, {}},
      {"plugins twice: the last wins",
       R"({"plugins":{"kvt@drovia":[{"installPath":"/first"}]},"plugins":{"kvt@drovia":[{"installPath":"/second"}]}})", true, "/second"},
      {"plugins twice, then not an object", R"({"plugins":{"kvt@drovia":[{"installPath":"/first"}]},"plugins":7})", true, {}},
      {"our entry twice, then empty", R"({"plugins":{"kvt@drovia":[{"installPath":"/first"}],"kvt@drovia":[]}})", true, {}},
      {"installPath twice", R"({"plugins":{"kvt@drovia":[{"installPath":"/first","installPath":"/second"}]}})", true, "/second"},
      {"escaped member names", R"({"plug\u0069ns":{"kvt\u0040drovia":[{"install\u0050ath":"/e"}]}})", true, "/e"},
      {"only element 0", R"({"plugins":{"kvt@drovia":[7,{"installPath":"/second"}]}})", true, {}},
      // The route's shape: each level of the kind it must be, the path a string.
      {"the root an array", R"([{"plugins":{"kvt@drovia":[{"installPath":"/a"}]}}])", true, {}},
      {"plugins an array", R"({"plugins":[{"kvt@drovia":[{"installPath":"/a"}]}]})", true, {}},
      {"our entry an object", R"({"plugins":{"kvt@drovia":{"installPath":"/a"}}})", true, {}},
      {"element 0 an array", R"({"plugins":{"kvt@drovia":[[{"installPath":"/a"}]]}})", true, {}},
      {"the path a number", R"({"plugins":{"kvt@drovia":[{"installPath":5}]}})", true, {}},
      {"the path an object holding one", R"({"plugins":{"kvt@drovia":[{"installPath":{"installPath":"/a"}}]}})", true, {}},
      {"a path, then installPath again as null", R"({"plugins":{"kvt@drovia":[{"installPath":"/a","installPath":null}]}})", true, {}},
      {"a path, then our entry again", R"({"plugins":{"kvt@drovia":[{"installPath":"/a"}],"x":1,"kvt@drovia":[{"v":1,"installPath":"/b"}]}})", true, "/b"},
      {"a path, then a broken text", R"({"plugins":{"kvt@drovia":[{"installPath":"/a"}]},)", false, {}},
  };
  for (const Row& row : rows) {
    const json full = json::parse(row.text, nullptr, false);
    EXPECT_EQ(!full.is_discarded(), row.valid) << "nlohmann, " << row.what;
    if (!full.is_discarded()) {
      EXPECT_EQ(extract_install_path(full), row.expected) << "nlohmann, " << row.what;
    }
    // A page at a time, then in pieces of 1 and 5 bytes: every token is cut
    // somewhere.
    for (const std::size_t piece : {0, 1, 5}) {
      const json pruned = read_in_pieces(row.text, piece);
      EXPECT_EQ(!pruned.is_discarded(), row.valid) << row.what << ", pieces of " << piece;
      if (!pruned.is_discarded()) {
        EXPECT_EQ(extract_install_path(pruned), row.expected) << row.what << ", pieces of " << piece;
      }
    }
  }
}

// Numbers and literals, well-formed and not, in each place the reader meets
// a scalar: the document itself, off the route in the reader's own walk (a
// member, a later element), on the route, and nested in a container it only
// checks. Accepted exactly when nlohmann accepts them, with the same path.
TEST(RegistryReader, NumbersAndLiteralsWhereverTheyStand) {
  struct Row { const char* what; std::string token; bool valid; };
  const Row rows[] = {
      {"zero", "0", true},
      {"negative integer", "-12", true},
      {"fraction", "-0.25", true},
      {"exponent", "1e5", true},
      {"capital exponent", "1E5", true},
      {"exponent with a plus", "1e+5", true},
      {"negative capital exponent", "-1.5E-3", true},
      {"309 digits, still finite", "1" + std::string(308, '0'), true},
      {"309 nines, past a double", std::string(309, '9'), false},
      {"1e309", "1e309", false},
      {"true", "true", true},
      {"false", "false", true},
      {"null", "null", true},
      {"tru", "tru", false},
      {"truE", "truE", false},
      {"fals", "fals", false},
      {"falsE", "falsE", false},
      {"nul", "nul", false},
      {"nulL", "nulL", false},
      {"an exponent without digits", "1e", false},
      {"an exponent sign without digits", "1E+", false},
      {"a lone minus", "-", false},
      {"a leading zero", "01", false},
      {"a negative leading zero", "-01", false},
      {"a point without digits after it", "1.", false},
      {"a point before the exponent", "1.e3", false},
      {"a point first", ".5", false},
      {"a plus sign", "+1", false},
  };
  // "%" stands for the token.
  const std::string_view places[] = {
      "%",
      R"({"n":%,"plugins":{"kvt@drovia":[{"installPath":"/a"}]}})",
      R"({"plugins":{"kvt@drovia":[{"installPath":"/a","version":%},%]}})",
      R"({"plugins":{"kvt@drovia":[{"installPath":%}]}})",
      R"({"x":[0,%],"plugins":{"kvt@drovia":[{"installPath":"/a"}]}})",
      R"({"plugins":{"a@b":[{"k":%}],"kvt@drovia":[{"installPath":"/a"}]}})",
  };
  for (const Row& row : rows) {
    for (const std::string_view place : places) {
      std::string text;
      for (const char c : place) text += c == '%' ? row.token : std::string(1, c);
      const json full = json::parse(text, nullptr, false);
      ASSERT_EQ(!full.is_discarded(), row.valid) << "nlohmann, " << row.what << ": " << text;
      const std::optional<std::string_view> expected =
          full.is_discarded() ? std::nullopt : extract_install_path(full);
      for (const std::size_t piece : {0, 1, 5}) {
        const json read = read_in_pieces(text, piece);
        EXPECT_EQ(!read.is_discarded(), row.valid) << text << ", pieces of " << piece;
        if (!read.is_discarded()) {
          EXPECT_EQ(extract_install_path(read), expected) << text << ", pieces of " << piece;
        }
      }
    }
  }
}

// A registry is one document. nlohmann's lexer takes a NUL byte as the end
// of the text, so it would start a handoff from a file that is not JSON; the
// reader refuses anything but whitespace after the value, NULs included.
TEST(RegistryReader, NothingButWhitespaceMayFollowTheDocument) {
  using namespace std::string_literals;
  // `tail` is a std::string built from literals with the s suffix, which carry their length. As a
  // C string, "\0{}" would be empty and its row would test nothing.
  struct Row { const char* what; std::string tail; bool valid; };
  const Row rows[] = {
      {"whitespace", " \t\r\n", true},
      {"a NUL", "\0"s, false},
      {"a NUL and bytes", "\0 \xff{garbage"s, false},
      {"whitespace, then a NUL", "\n\0"s, false},
      {"a NUL, then whitespace", "\0\n"s, false},
      {"a second document after a NUL", "\0{}"s, false},
  };
  const std::string document = naming(R"("/a")");
  for (const Row& row : rows) {
    for (const std::size_t piece : {0, 1, 5}) {
      // Compared with the table alone, not with nlohmann's verdict, since this is the point where
      // the reader is meant to be stricter. With pieces of 1 byte the value and the bytes after it
      // arrive in separate pulls, so the reader has to go on pulling after the value is complete.
      const json read = read_in_pieces(document + row.tail, piece);
      EXPECT_EQ(!read.is_discarded(), row.valid) << row.what << ", pieces of " << piece;
    }
  }
}

TEST_F(PendingHandoff, NoHandoffFromADocumentFollowedByOtherBytes) {
  const fs::path b = tree.file("install/quon.exe", "b");
  // The part before the NUL is a complete registry that names an existing executable, so a reader
  // that stopped there would report a target. The literal is split after \x7f because a hex escape
  // takes in all hex digits that follow, and the E of ELF is one.
  registry(registry_naming(b.parent_path()) + std::string(1, '\0') + "\x7f" "ELF not a registry");
  const auto probe = handoff::find_pending_handoff(home(), self);
  EXPECT_EQ(probe.target, std::nullopt);
  EXPECT_EQ(probe.note, "plugin registry ignored: not valid JSON");
}

// Strings are scanned a word at a time for the bytes a plain run stops at.
// Each kind of byte, and its plain neighbours, at every position of three
// words: in the install path (decoded), off the route (only checked) and in a
// plugin's name (compared with the route's name), a page at a time and in
// pieces that cut words. nlohmann's full parse is the reference.
TEST(RegistryReader, StringBytesAtEveryPositionOfAWord) {
  using namespace std::string_literals;
  struct Row { const char* what; std::string bytes; bool valid; };
  const Row rows[] = {
      {"closing quote", "", true},  // the string simply ends there
      {"escaped quote", R"(\")", true},
      {"escaped backslash", R"(\\)", true},
      {"control byte 0x1F", "\x1F", false},
      {"NUL", "\0"s, false},
      {"tab", "\t", false},
      {"ill-formed byte 0xFF", "\xFF", false},
      {"lone continuation byte 0x80", "\x80", false},
      {"two-byte UTF-8", "\xC3\xA9", true},
      {"four-byte UTF-8", "\xF0\x9D\x84\x9E", true},
      {"space (plain)", " ", true},
      {"'!' (plain)", "!", true},
      {"'#' (plain)", "#", true},
      {"'[' (plain)", "[", true},
      {"']' (plain)", "]", true},
      {"DEL (plain)", "\x7F", true},
  };
  for (const Row& row : rows) {
    for (std::size_t at = 0; at < 24; ++at) {
      // The bytes at `at`; after them, more plain text up to a third word,
      // except where the string is to end at `at`.
      const std::string content = std::string(at, 'a') + row.bytes + (row.bytes.empty() ? "" : std::string(24 - at, 'b'));
      const std::string quoted = "\"" + content + "\"";
      const std::string texts[] = {
          naming(quoted),
          R"({"plugins":{"a@b":[{"installPath":)" + quoted + R"(}],"kvt@drovia":[{"installPath":"/k"}]}})",
          R"({"plugins":{)" + quoted + R"(:[{"installPath":"/n"}],"kvt@drovia":[{"installPath":"/k"}]}})",
      };
      for (const std::string& text : texts) {
        const json full = json::parse(text, nullptr, false);
        ASSERT_EQ(!full.is_discarded(), row.valid) << "nlohmann, " << row.what << " at " << at;
        for (const std::size_t piece : {0, 9}) {
          const json read = read_in_pieces(text, piece);
          EXPECT_EQ(!read.is_discarded(), row.valid) << row.what << " at " << at << ", pieces of " << piece << ": " << text;
          if (!read.is_discarded() && !full.is_discarded()) {
            EXPECT_EQ(extract_install_path(read), extract_install_path(full))
                << row.what << " at " << at << ", pieces of " << piece << ": " << text;
          }
        }
      }
    }
  }
}

// The scan keeps the classes of the bytes it loaded, 64 at a time, for the
// strings after: a byte of each kind after a run of short strings, so that it
// falls at every position of the first, second and third block, both in a
// string that is only checked and in the install path, read at once and in
// pieces that refill the window under the kept blocks. nlohmann's full parse
// is the reference.
TEST(RegistryReader, StringBytesAfterARunOfShortStrings) {
  using namespace std::string_literals;
  struct Row { const char* what; std::string bytes; };
  const Row rows[] = {
      {"closing quote", ""},
      {"escaped quote", R"(\")"},
      {"control byte 0x01", "\x01"},
      {"NUL", "\0"s},
      {"ill-formed byte 0xC0", "\xC0\x80"},
      {"two-byte UTF-8", "\xC3\xA9"},
  };
  for (const Row& row : rows) {
    for (std::size_t strings = 0; strings < 40; ++strings) {
      for (std::size_t at = 0; at < 6; ++at) {
        std::string run;
        for (std::size_t i = 0; i < strings; ++i) run += R"("abc",)";
        const std::string quoted = "\"" + std::string(at, 'a') + row.bytes + "z\"";
        const std::string texts[] = {
            R"({"plugins":{"kvt@drovia":[{"a":[)" + run + quoted + R"(],"installPath":"/k"}]}})",
            R"({"plugins":{"kvt@drovia":[{"a":[)" + run + R"("x"],"installPath":)" + quoted + "}]}}",
        };
        for (const std::string& text : texts) {
          const json full = json::parse(text, nullptr, false);
          for (const std::size_t piece : {0, 7, 100}) {
            const json read = read_in_pieces(text, piece);
            EXPECT_EQ(read.is_discarded(), full.is_discarded()) << row.what << ", pieces of " << piece << ": " << text;
            if (!read.is_discarded() && !full.is_discarded()) {
              EXPECT_EQ(extract_install_path(read), extract_install_path(full)) << row.what << ", pieces of " << piece << ": " << text;
            }
          }
        }
      }
    }
  }
}

TEST(RegistryReader, KeepsTheRouteWithItsKindsAndNothingElse) {
  struct Row { const char* text; const char* kept; };
  const Row rows[] = {
      {R"({"version":2,"plugins":{"a@b":[1],"kvt@drovia":[{"installPath":"/p","version":"1"},{"x":1}]},"z":{}})",
       R"({"plugins":{"kvt@drovia":[{"installPath":"/p"}]}})"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":12}]}})", R"({"plugins":{"kvt@drovia":[{"installPath":12}]}})"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":-1.5e3}]}})", R"({"plugins":{"kvt@drovia":[{"installPath":-1500.0}]}})"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":18446744073709551615}]}})", R"({"plugins":{"kvt@drovia":[{"installPath":18446744073709551615}]}})"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":[1,{"a":2}]}]}})", R"({"plugins":{"kvt@drovia":[{"installPath":[]}]}})"},
      {R"({"plugins":{"kvt@drovia":{"0":{"installPath":"/p"}}}})", R"({"plugins":{"kvt@drovia":{}}})"},
      {R"({"plugins":[{"kvt@drovia":[]}]})", R"({"plugins":[]})"},
      {R"({"plugins":null})", R"({"plugins":null})"},
      {R"([{"plugins":{}}])", R"([])"},
      {R"("text")", R"("text")"},
      {R"(false)", R"(false)"},
  };
  for (const Row& row : rows) {
    for (const std::size_t piece : {0, 1})
      EXPECT_EQ(read_in_pieces(row.text, piece).dump(), json::parse(row.kept).dump()) << row.text << ", pieces of " << piece;
  }
}

TEST(RegistryReader, ValuesOffTheRouteCostNoAllocation) {
  // Builds a registry with `others` foreign plugins, each holding strings, a fraction and nested
  // arrays and objects, so that many kinds of value are skipped. The wanted entry comes last, so
  // all of them are read before it.
  const auto registry = [](int others) {
    std::string text = R"({"version":2,"plugins":{)";
    for (int i = 0; i < others; ++i)
      text += R"("plugin-)" + std::to_string(i) + R"(@market":[{"installPath":"/opt/p","tags":["a",1.5,{"deep":[[null]]}]}],)";
    return text + R"("kvt@drovia":[{"installPath":"/opt/kvt"}]}})";
  };
  const auto allocations_reading = [](const std::string& text) {
    allocations = 0;
    counting = true;
    // The text is built before counting starts, so what is counted is the reading and the document
    // it keeps. The path is checked after counting stops, which shows that the cheap read was also
    // a complete one.
    const json kept = read_in_pieces(text, 4096);
    counting = false;
    EXPECT_EQ(extract_install_path(kept), "/opt/kvt");
    return allocations.load();
  };
  const std::string few = registry(2), many = registry(1000);
  // The two counts are compared with each other, not with zero, because the kept document itself
  // allocates. The second registry has 998 more foreign entries, so a single allocation for each
  // would already raise its count by 998.
  EXPECT_EQ(allocations_reading(many), allocations_reading(few));
}

TEST(PathsEqual, ComparesComponentSequences) {
  struct Row { const char* a; const char* b; bool equal; };
  // A "." is dropped except at the start of a relative path: a/. equals a, but ./a does not equal
  // a. A ".." stays a component, since text alone cannot resolve it: if /a is a link to a
  // directory elsewhere, /a/../b is not /b. Letter case counts.
  const Row rows[] = {
      {"/a/b", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"/./a", "/a", true},
      {"./a", "./a", true},
      {"./a", "a", false},
      {"a/.", "a", true},
      {"/a/../b", "/b", false},
      {"/a/..", "/a/..", true},
      {"/A/b", "/a/b", false},
      {"a/b", "/a/b", false},
      {"", "", true},
      {"/", "//", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(handoff::paths_equal(row.a, row.b), row.equal) << row.a << " vs " << row.b;
}

// The Windows rule, checked on every platform: it is a rule on text.
TEST(PathsEqual, WindowsSyntaxTakesPrefixesAsOneComponent) {
  struct Row { const char* a; const char* b; bool equal; };
  const Row rows[] = {
      {R"(C:\a\b)", R"(C:\a\b)", true},
      {R"(C:/a\b)", R"(C:\a\b)", true},
      {R"(C:\a\b\)", R"(C:\a\b)", true},
      {R"(C:\a\\b)", R"(C:\a\b)", true},
      {R"(C:\a\.\b)", R"(C:\a\b)", true},
      {R"(C:\a\..\b)", R"(C:\b)", false},
      {R"(C:x)", R"(C:\x)", false},             // drive-relative vs rooted
      {R"(c:\x)", R"(C:\x)", false},           // the drive letter is compared as written
      {R"(C:\X)", R"(C:\x)", false},
      {R"(C:\x)", R"(D:\x)", false},
      {R"(\\server\share\x)", R"(//server/share/x)", true},
      {R"(\\server\share\x)", R"(\\server\other\x)", false},
      {R"(\\server\share\x)", R"(C:\share\x)", false},  // share vs drive
      {R"(\\server\share\x)", R"(\server\share\x)", false},  // share vs rooted names
      {R"(\\?\C:\x)", R"(C:\x)", false},    // verbatim vs plain
      {R"(\\?\C:\x)", R"(\\?\C:\x\)", true},
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)", false},
      {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\.\x)", true},
      {R"(\x)", R"(/x)", true},
      {R"(.\a)", R"(./a)", true},
      {R"(.\a)", R"(a)", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(handoff::paths_equal(row.a, row.b, handoff::PathSyntax::windows), row.equal) << row.a << " vs " << row.b;
}

TEST(PathComponents, SplitsEachSyntaxByItsOwnRule) {
  using handoff::PathSyntax;
  using V = std::vector<std::string>;
  struct Row { const char* path; PathSyntax syntax; V components; };
  // A prefix comes out in one spelling, with backslashes, even if it was written //server/share;
  // otherwise equal shares would compare unequal. The root follows as a separate component if the
  // path has one, so a share written without a trailing separator yields just its prefix. By the
  // posix rule C:\a is a single name.
  const Row rows[] = {
      {"C:", PathSyntax::windows, V{"C:"}},
      {R"(C:a\b)", PathSyntax::windows, V{"C:", "a", "b"}},
      {R"(C:/a/b/)", PathSyntax::windows, V{"C:", "\\", "a", "b"}},
      {R"(//server/share)", PathSyntax::windows, V{R"(\\server\share)"}},
      {R"(\\server\share\a)", PathSyntax::windows, V{R"(\\server\share)", "\\", "a"}},
      {R"(\\?\C:\a)", PathSyntax::windows, V{R"(\\?\C:)", "\\", "a"}},
      {R"(\\?\UNC\server\share\a)", PathSyntax::windows, V{R"(\\?\UNC\server\share)", "\\", "a"}},
      {R"(\a\..\b)", PathSyntax::windows, V{"\\", "a", "..", "b"}},
      {R"(C:\a)", PathSyntax::posix, V{R"(C:\a)"}},  // no prefixes, no backslash separator
      {"/a/./b/..", PathSyntax::posix, V{"/", "a", "b", ".."}},
      {"./a", PathSyntax::posix, V{".", "a"}},
  };
  for (const Row& row : rows) EXPECT_EQ(handoff::path_components(row.path, row.syntax), row.components) << row.path;
}

// Absoluteness by each syntax's rule, on every platform. Windows: a drive
// needs its root ("C:x" is relative to the drive's working directory); a
// share or a volume has no working directory, so it is absolute by itself,
// with or without a separator after it; the verbatim and device namespaces
// ("\\?\", "\\.\") count where they name a drive's root, a share or a volume,
// and nowhere else (a pipe, a serial port, a disk device: no folder to look in).
TEST(IsAbsolutePath, EachSyntaxByItsOwnRule) {
  using handoff::PathSyntax;
  struct Row { const char* path; bool absolute; };
  // The UNC marker is matched in either letter case, but a server without a share is incomplete in
  // each spelling. \x and /x have a root but no drive, so they still depend on the current drive
  // and count as relative.
  const Row windows[] = {
      {R"(C:\x)", true}, {"C:/x", true}, {R"(C:\)", true}, {R"(c:\x)", true},
      {"C:", false}, {"C:x", false}, {R"(\x)", false}, {"/x", false}, {"x", false}, {R"(.\x)", false}, {"", false},
      {R"(\\server\share)", true}, {R"(\\server\share\)", true}, {R"(\\server\share\x)", true},
      {"//server/share", true}, {"//server/share/x", true},
      {R"(\\server)", false}, {R"(\\server\)", false}, {R"(\\\x)", false},
      {R"(\\?\C:\x)", true}, {R"(\\?\C:\)", true}, {R"(\\.\C:\x)", true}, {"//?/C:/x", true},
      {R"(\\?\C:)", false}, {R"(\\?\C:x)", false},
      {R"(\\?\UNC\server\share)", true}, {R"(\\?\UNC\server\share\x)", true}, {R"(\\?\unc\server\share\x)", true},
      {R"(\\.\UNC\server\share\x)", true},
      {R"(\\?\UNC\server)", false}, {R"(\\?\UNC)", false}, {R"(\\?\UNC\)", false},
      {R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef})", true},
      {R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\x)", true},
      {R"(\\.\Volume{01234567-89ab-cdef-0123-456789abcdef}\x)", true},
      {R"(\\?\Volume{)", false}, {R"(\\?\Volume)", false},
      {R"(\\.\pipe\x)", false}, {R"(\\?\pipe\x)", false}, {R"(\\.\COM1)", false}, {R"(\\.\PhysicalDrive0)", false},
      {R"(\\?\GLOBALROOT\Device\x)", false}, {R"(\\?\)", false}, {R"(\\.\)", false},
  };
  for (const Row& row : windows)
    EXPECT_EQ(handoff::is_absolute_path(row.path, PathSyntax::windows), row.absolute) << row.path;
  // Drive and share spellings are ordinary relative names here, because neither a colon nor a
  // backslash has a meaning in this syntax. The empty path is relative in both syntaxes.
  const Row posix[] = {{"/x", true}, {"//x", true}, {"/", true}, {"x/y", false}, {"./x", false},
                       {R"(C:\x)", false}, {R"(\\server\share)", false}, {"", false}};
  for (const Row& row : posix) EXPECT_EQ(handoff::is_absolute_path(row.path, PathSyntax::posix), row.absolute) << row.path;
}

TEST(IsSameFile, LiteralEqualityNeedsNoFile) {
  EXPECT_TRUE(handoff::is_same_file("/some/path/quon.exe", "/some/path/quon.exe"));
  // These files are not expected to exist, so a true result has to come from comparing components:
  // the doubled slash, the "." and the trailing slash all fall away. When the texts differ and the
  // files cannot be looked up, as in the next check, the answer is false.
  EXPECT_TRUE(handoff::is_same_file("/nonexistent//x/./quon.exe/", "/nonexistent/x/quon.exe"));
  EXPECT_FALSE(handoff::is_same_file("/nonexistent/a/quon.exe", "/nonexistent/b/quon.exe"));
}

TEST(IsSameFile, ResolvesExistingFilesThroughTheFileSystem) {
  TempTree tree;
  const fs::path file = tree.file("dir/quon.exe");
  const fs::path other = tree.file("other/quon.exe");
  const fs::path relative = fs::relative(file, fs::current_path());
  struct Row { fs::path a; fs::path b; bool same; const char* what; };
  // The first two rows differ as text, one by being relative and one by its "..", so they can come
  // out the same only through the file system. The ".." row needs the directory `other` to exist,
  // which the file made in it above ensures.
  const Row rows[] = {
      {file, relative, true, "relative and absolute"},
      {file, tree.root() / "other" / ".." / "dir" / "quon.exe", true, "'..' to an existing place"},
      {file, tree.root() / "dir" / "absent.exe", false, "one side missing"},
      {file, other, false, "two different files"},
  };
  for (const Row& row : rows) {
    // No relative path leads from one drive to another (Windows, temp on C:
    // and the working directory on another drive): that row has nothing to test.
    if (row.b.empty()) continue;
    EXPECT_EQ(handoff::is_same_file(row.a, row.b), row.same) << row.what;
  }
}

TEST(FileIdentity, HardLinksAreOneFileAndAMissingSideIsUnknown) {
  TempTree tree;
  const fs::path file = tree.file("a/quon.exe");
  fs::create_directories(tree.root() / "b");
  fs::create_hard_link(file, tree.root() / "b" / "quon.exe");
  using platform::FileIdentity;
  struct Row { fs::path b; FileIdentity expected; const char* what; };
  const Row rows[] = {
      {tree.root() / "b" / "quon.exe", FileIdentity::same, "a hard link"},
      {tree.file("c/quon.exe"), FileIdentity::different, "another file"},
      {tree.root() / "missing", FileIdentity::unknown, "nothing there"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::compare_file_identity(file, row.b), row.expected) << row.what;
    EXPECT_EQ(platform::compare_file_identity(row.b, file), row.expected) << row.what << ", swapped";
  }
}

// A file "abc" read by a first read of `first` bytes, with "def" appended
// before or after that read, then read to its end: a read that comes back
// short once the opening size is in ends the file; after a read that filled
// what it asked for, the file is read on.
TEST(RegularFileReader, AShortReadOfTheWholeFileEndsIt) {
  struct Row { const char* what; std::size_t first; bool append_first; const char* text; };
  const Row rows[] = {
      {"short read of the whole file: the end", 16, false, "abc"},
      {"the first read filled its capacity", 3, false, "abcdef"},
      {"grown before the first read: its short read is the end", 16, true, "abcdef"},
  };
  for (const Row& row : rows) {
    TempTree tree;
    const fs::path file = tree.file("registry", "abc");
    const auto append = [&] { std::ofstream(file, std::ios::binary | std::ios::app) << "def"; };
    platform::RegularFileReader reader;
    ASSERT_EQ(reader.open(file, 100), platform::ReadStatus::ok) << row.what;
    if (row.append_first) append();
    char buffer[16];
    std::string text(buffer, reader.read(buffer, row.first));
    if (!row.append_first) append();
    while (const std::size_t n = reader.read(buffer, sizeof buffer)) text.append(buffer, n);
    EXPECT_EQ(text, row.text) << row.what;
    EXPECT_EQ(reader.status(), platform::ReadStatus::ok) << row.what;
  }
}

// ---- the handoff decision ------------------------------------------------------

TEST_F(PendingHandoff, PendingForAnotherExecutableCopy) {
  const fs::path b = tree.file("install/quon.exe", "b");
  // The registry names the folder, not the program: the target expected below is that folder
  // joined with quon.exe.
  registry(registry_naming(b.parent_path()));
  const auto probe = handoff::find_pending_handoff(home(), self);
  EXPECT_EQ(probe.target, b);
  EXPECT_EQ(probe.note, "");
}

// The registry is read a page at a time: an entry many pages in is found,
// and a fault on the last page still makes the whole text invalid.
TEST_F(PendingHandoff, ReadsARegistryOfManyPages) {
  const fs::path b = tree.file("install/quon.exe", "b");
  std::string text = R"({"version":2,"plugins":{)";
  // Each entry is about 66 bytes, so 2000 of them make some 130 kB: many pages, yet well below the
  // 1 MiB at which a registry is refused.
  for (int i = 0; i < 2000; ++i) text += R"("plugin-)" + std::to_string(i) + R"(@market":[{"installPath":"/opt/p","version":"1.0.0"}],)";
  // Dumping the path through json adds the quotes and escapes its backslashes, which a Windows
  // path would otherwise turn into invalid or different escapes.
  const std::string entry = R"("kvt@drovia":[{"installPath":)" + json(b.parent_path().string()).dump() + "}]";
  registry(text + entry + "}}");
  auto probe = handoff::find_pending_handoff(home(), self);
  EXPECT_EQ(probe.target, b);
  EXPECT_EQ(probe.note, "");
  // One closing brace instead of two leaves the root object open. The path has been read in full
  // by then, so this shows that it is not acted on until the whole text has proved valid.
  registry(text + entry + "}");
  probe = handoff::find_pending_handoff(home(), self);
  EXPECT_EQ(probe.target, std::nullopt);
  EXPECT_EQ(probe.note, "plugin registry ignored: not valid JSON");
}

TEST_F(PendingHandoff, NoneWhenTheCopyIsTheRunningProgram) {
  fs::create_directories(tree.root() / "hard");
  fs::create_hard_link(self, tree.root() / "hard" / "quon.exe");
  // Three ways to name the running program, each harder to recognise: the same folder, the folder
  // with a trailing slash, and a hard link in another folder, where the path differs and the
  // file's identity alone shows the match. Reporting a target here would have the program hand
  // over to itself.
  const fs::path dirs[] = {self.parent_path(), self.parent_path().string() + "/", tree.root() / "hard"};
  for (const fs::path& dir : dirs) {
    registry(registry_naming(dir));
    EXPECT_EQ(handoff::find_pending_handoff(home(), self).target, std::nullopt) << dir;
  }
}

TEST_F(PendingHandoff, NoneForUnusableRegistriesOrInstalls) {
  fs::create_directories(tree.root() / "dirnamed" / "quon.exe");
  fs::create_directories(tree.root() / "empty");
  // An executable that a path cut at its NUL byte would name.
  const fs::path evil = tree.file("evil_prog", "#!/bin/sh\n");
  struct Row { std::string text; std::string note; };
  // A note is given when the registry or its path is unusable in itself; a path that is
  // well-formed but leads to no executable file yields an empty note. The nested arrays are valid
  // JSON of 600000 bytes, under the size limit, and lack the plugin, so they are silent too; a
  // reader that recursed once per level would risk running out of stack on them.
  const Row rows[] = {
      {"", "plugin registry ignored: not valid JSON"},
      {"NOT JSON", "plugin registry ignored: not valid JSON"},
      {std::string(300000, '[') + std::string(300000, ']'), ""},
      {R"({"plugins":{"kvt@drovia":[{"installPath":""}]}})", "plugin registry ignored: install path of kvt@drovia is not absolute"},
      {R"({"plugins":{"kvt@drovia":[{"installPath":"relative/dir"}]}})", "plugin registry ignored: install path of kvt@drovia is not absolute"},
      {registry_naming(tree.root() / "dirnamed"), ""},
      {registry_naming(tree.root() / "empty"), ""},
      {registry_naming(tree.root() / "missing"), ""},
      {registry_naming(evil.string() + std::string(1, '\0')), "plugin registry ignored: install path of kvt@drovia holds a NUL byte"},
      {registry_naming(evil.string() + std::string(1, '\0') + "/x"), "plugin registry ignored: install path of kvt@drovia holds a NUL byte"},
  };
  for (const Row& row : rows) {
    registry(row.text);
    const auto probe = handoff::find_pending_handoff(home(), self);
    // The message is cut to 80 characters because one row is 600000 bytes long.
    EXPECT_EQ(probe.target, std::nullopt) << row.text.substr(0, 80);
    EXPECT_EQ(probe.note, row.note) << row.text.substr(0, 80);
  }
}

TEST_F(PendingHandoff, NoneForRegistryFilesThatAreNotPlainFiles) {
  const fs::path file = home() / ".claude" / "plugins" / "installed_plugins.json";
  EXPECT_EQ(handoff::find_pending_handoff(home(), self).note, "") << "missing registry says nothing";

  // Makes the last component only, so the plugins folder must already exist at this point.
  fs::create_directory(file);
  EXPECT_EQ(handoff::find_pending_handoff(home(), self).note, "plugin registry ignored: not a regular file");
  // The name has to be free again before a regular file can be created under it below.
  fs::remove(file);

  {
    // Opening creates an empty file, and the end of the block closes it, so the resize that
    // follows works on a file no stream holds open.
    std::ofstream big(file);
  }
  // 100 << 20 is 104857600 bytes, a hundred times the limit. The added bytes read as zeros, which
  // are not JSON either, so the note about the size shows that the file was refused for its length
  // and not for its content.
  fs::resize_file(file, 100u << 20);  // sparse: quick to make
  EXPECT_EQ(handoff::find_pending_handoff(home(), self).note, "plugin registry ignored: larger than 1 MiB");
}

}  // namespace
