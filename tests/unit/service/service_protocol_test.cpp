/*
 * Tests the line-based JSON protocol between client and service: exact encoding of requests and
 * replies with round trips, and the parsing rules and error texts for both. It also tests the
 * length bound of LineAssembler and read_protocol_line, which reads one line from a local stream
 * socket inside a Boost.Asio coroutine. Error cases match only a fragment of the message, so the
 * text around it, such as position details, may vary.
 */
#include "service_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace rvpn {
namespace {

// Builds a start request from the config text, the list of tag and data pairs, and the keep-alive
// flag.
Request start(std::string config, std::vector<RuleSetPayload> sets, bool keep_alive) {
  return Request{Request::Start{std::move(config), std::move(sets), keep_alive}};
}

TEST(ServiceProtocol, EncodesRequestsExactly) {
  struct Case {
    Request request;
    std::string line;
  };
  // The config travels as a JSON string, so quotes and backslashes inside it are escaped once more
  // on the line.
  const Case cases[] = {
      {Request{Request::Stop{}}, "{\"cmd\":\"stop\"}\n"},
      {Request{Request::Status{}}, "{\"cmd\":\"status\"}\n"},
      {Request{Request::Log{}}, "{\"cmd\":\"log\"}\n"},
      {start("{}", {}, false),
       "{\"cmd\":\"start\",\"config\":\"{}\",\"rule_sets\":[],\"keep_alive\":false}\n"},
      {start("{\"a\":\"b\\\\c\"}", {{"geoip-ru", "AAE="}, {"x", ""}}, true),
       "{\"cmd\":\"start\",\"config\":\"{\\\"a\\\":\\\"b\\\\\\\\c\\\"}\",\"rule_sets\":[[\"geoip-ru\",\"AAE="
       "\"],"
       "[\"x\",\"\"]],\"keep_alive\":true}\n"},
      // Control characters escaped, Cyrillic written as plain UTF-8, "/" left alone.
      {start("a\nb\x01/Привет", {}, true),
       "{\"cmd\":\"start\",\"config\":\"a\\nb\\u0001/Привет\",\"rule_sets\":[],\"keep_alive\":true}\n"},
  };
  for (const auto& c : cases) {
    // The output must match byte for byte: keys in the fixed order cmd, config, rule_sets,
    // keep_alive, and one trailing newline.
    EXPECT_EQ(encode_request(c.request), c.line);
    // Each line must parse back to the same request, so encoding and parsing stay inverses for
    // these cases.
    Result<Request> back = parse_request(c.line);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.request) << c.line;
  }
}

TEST(ServiceProtocol, ReadsRequestsByTheServiceRules) {
  struct Case {
    std::string line;
    std::optional<Request> want;  // none: a parse failure whose text holds `error`
    std::string error;
  };
  // Leading whitespace and a trailing CRLF are accepted. Start requires config, rule_sets and
  // keep_alive exactly once, each of the right type. Each rule set must be a two-string array.
  // Nesting 128 deep fails even under a skipped key, where the object adds one level to 127
  // arrays.
  const Case cases[] = {
      {" \t{\"cmd\":\"stop\"} \r\n", Request{Request::Stop{}}, ""},
      {"{\"cmd\":\"status\"}", Request{Request::Status{}}, ""},  // no newline: the stream ended
      // Key order does not matter; unknown keys of any shape are skipped.
      {"{\"config\":\"c\",\"cmd\":\"start\",\"x\":[[1,{\"y\":2}]],\"rule_sets\":[[\"t\",\"QQ==\"]],"
       "\"keep_alive\":false}",
       start("c", {{"t", "QQ=="}}, false), ""},
      // Beside stop/status/log every other key is ignored, repeated or of any type.
      {"{\"cmd\":\"status\",\"config\":5,\"config\":[],\"keep_alive\":\"no\"}", Request{Request::Status{}},
       ""},
      {"{\"rule_sets\":{},\"cmd\":\"log\"}", Request{Request::Log{}}, ""},
      // Empty tags and texts keep their places in the list; escapes are decoded.
      {"{\"cmd\":\"start\",\"config\":\"\",\"rule_sets\":[[\"\",\"\"],[\"a\",\"\"],[\"\",\"b\"],"
       "[\"ц\",\"\\u0041\\/\"]],\"keep_alive\":true}",
       start("", {{"", ""}, {"a", ""}, {"", "b"}, {"ц", "A/"}}, true), ""},
      {"", std::nullopt, "EOF while parsing a value"},
      {"   \n", std::nullopt, "EOF while parsing a value at line 2"},
      {"{}", std::nullopt, "missing field `cmd`"},
      {"{\"cmd\":\"Stop\"}", std::nullopt, "unknown variant `Stop`"},
      {"{\"cmd\":\"restart\"}", std::nullopt, "unknown variant `restart`"},
      {"{\"cmd\":1}", std::nullopt, "invalid type: integer `1`"},
      {"{\"cmd\":{\"a\":1}}", std::nullopt, "invalid type: map"},
      {"{\"cmd\":\"stop\",\"cmd\":\"stop\"}", std::nullopt, "duplicate field `cmd`"},
      {"{\"cmd\":\"stop\"}{\"cmd\":\"stop\"}", std::nullopt, "trailing characters"},
      {"{\"cmd\":\"stop\"} x", std::nullopt, "trailing characters"},
      {"[\"stop\"]", std::nullopt, "invalid type: sequence"},
      {"\"stop\"", std::nullopt, "invalid type: string \"stop\""},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[]}", std::nullopt, "missing field `keep_alive`"},
      {"{\"cmd\":\"start\",\"rule_sets\":[],\"keep_alive\":true}", std::nullopt, "missing field `config`"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"keep_alive\":true}", std::nullopt, "missing field `rule_sets`"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"config\":\"d\",\"rule_sets\":[],\"keep_alive\":true}",
       std::nullopt, "duplicate field `config`"},
      {"{\"cmd\":\"start\",\"config\":{},\"rule_sets\":[],\"keep_alive\":true}", std::nullopt,
       "invalid type: map, expected a string"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[],\"keep_alive\":1}", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[[\"a\"]],\"keep_alive\":true}", std::nullopt,
       "invalid length 1"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[[\"a\",\"b\",\"c\"]],\"keep_alive\":true}",
       std::nullopt, "invalid length 3"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[[\"a\",1]],\"keep_alive\":true}", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[\"a\"],\"keep_alive\":true}", std::nullopt,
       "expected a [tag, data] pair"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":null,\"keep_alive\":true}", std::nullopt,
       "invalid type: null, expected a sequence"},
      // A fault after good pairs, and one in a pair after a faulty pair: the first counts.
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[[\"a\",\"b\"],[\"c\"],[1]],\"keep_alive\":true}",
       std::nullopt, "invalid length 1"},
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[],\"rule_sets\":[],\"keep_alive\":true}",
       std::nullopt, "duplicate field `rule_sets`"},
      // A field fault is only weighed once the whole line has been read.
      {"{\"cmd\":\"start\",\"config\":\"c\",\"rule_sets\":[[\"a\"]],\"keep_alive\":true,\"x\":[}",
       std::nullopt, "expected value"},
      {std::string(128, '[') + std::string(128, ']'), std::nullopt, "recursion limit"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"cmd\":\"log\"}", std::nullopt,
       "recursion limit"},
      {"\xEF\xBB\xBF{\"cmd\":\"stop\"}", std::nullopt, "byte-order mark"},
      {std::string("{\"cmd\":\"stop\"}\0", 15), std::nullopt, "NUL byte"},
  };
  // An error case passes when the message holds the expected fragment anywhere, which leaves room
  // for the line and column suffix.
  for (const auto& c : cases) {
    Result<Request> r = parse_request(c.line);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.line;
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.line << " gave: " << r.error();
    }
  }
}

TEST(ServiceProtocol, AnErrorTextNeverQuotesALongNumberWhole) {
  // The number is 100000 digits long. Any error about it must stay under 300 characters and show a
  // shortened form ending in an ellipsis.
  const std::string digits(100000, '1');
  for (const std::string& line :
       {R"({"cmd":"start","config":"{}","rule_sets":[],"keep_alive":)" + digits + "}",
        R"({"cmd":)" + digits + "}"}) {
    Result<Request> r = parse_request(line);
    ASSERT_FALSE(r.ok());
    EXPECT_LT(r.error().size(), 300u) << r.error().substr(0, 200);
    EXPECT_NE(r.error().find("1111..."), std::string::npos) << r.error().substr(0, 200);
  }
  // The reply parser keeps the same bound, here for a restarts count far beyond u32.
  Result<Response> reply = parse_response(R"({"ok":true,"running":false,"restarts":)" + digits + "}");
  ASSERT_FALSE(reply.ok());
  EXPECT_LT(reply.error().size(), 300u);
}

TEST(ServiceProtocol, ASyntaxFaultWinsOverAFieldFault) {
  // The bad literal comes after the unknown command, yet its message is the one reported, because
  // field faults are weighed only once the whole line has been read.
  Result<Request> r = parse_request("{\"cmd\":\"nope\",\"x\":tru}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("invalid literal, expected `true`"), std::string::npos) << r.error();
}

TEST(ServiceProtocol, EncodesRepliesInKeyOrderOnOneLine) {
  // Fields in order: ok, running, error, restarts, log; the log's newline, tab and quotes must be
  // escaped on the line.
  Response r{true, true, "", 3, "line 1\nстрока 2\t\"x\""};
  EXPECT_EQ(encode_response(r),
            "{\"ok\":true,\"running\":true,\"error\":\"\",\"restarts\":3,"
            "\"log\":\"line 1\\nстрока 2\\t\\\"x\\\"\"}\n");
  EXPECT_EQ(encode_response(Response{}),
            "{\"ok\":false,\"running\":false,\"error\":\"\",\"restarts\":0,\"log\":\"\"}\n");
  // 4294967295 is the largest u32, the top of the restarts range; one more is rejected by the
  // reply parser below.
  Response big{false, false, "ошибка", 4294967295u, ""};
  Result<Response> back = parse_response(encode_response(big));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, big);
}

TEST(ServiceProtocol, ReadsRepliesByTheClientRules) {
  struct Case {
    std::string line;
    std::optional<Response> want;
    std::string error;
  };
  // A reply may be an object, with keys in any order and unknown keys skipped, or an array of two
  // to five values in field order. A missing error, restarts or log becomes empty or 0, but null
  // is not taken for them.
  const Case cases[] = {
      {"{\"ok\":true,\"running\":false}", Response{true, false, "", 0, ""}, ""},
      {" {\"running\":true,\"ok\":false,\"extra\":[1],\"extra\":2}\r\n", Response{false, true, "", 0, ""},
       ""},
      {"[true,true,\"e\",2,\"l\"]", Response{true, true, "e", 2, "l"}, ""},
      {"[true,false]", Response{true, false, "", 0, ""}, ""},
      {"[true]", std::nullopt, "invalid length 1"},
      {"", std::nullopt, "EOF while parsing a value"},
      {"{\"running\":true}", std::nullopt, "missing field `ok`"},
      {"{}", std::nullopt, "missing field `ok`"},
      {"{\"ok\":true}", std::nullopt, "missing field `running`"},
      {"{\"ok\":true,\"ok\":true,\"running\":true}", std::nullopt, "duplicate field `ok`"},
      {"{\"ok\":true,\"running\":true,\"error\":null}", std::nullopt, "invalid type: null"},
      {"{\"ok\":true,\"running\":true,\"restarts\":4294967296}", std::nullopt, "u32"},
      {"{\"ok\":true,\"running\":true,\"restarts\":-1}", std::nullopt, "u32"},
      {"{\"ok\":true,\"running\":true} {}", std::nullopt, "trailing characters"},
      {"nope", std::nullopt, "invalid literal, expected `null` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Result<Response> r = parse_response(c.line);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.line;
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.line << " gave: " << r.error();
    }
  }
}

TEST(ServiceProtocol, LineAssemblerStopsAtTheFirstNewlineAndAtTheLimit) {
  // A limit of 10 bytes, counting the newline.
  LineAssembler a(10);
  EXPECT_EQ(a.feed("abc"), 3u);
  EXPECT_EQ(a.feed("de\nfg"), 3u);  // bytes after the newline are not taken
  EXPECT_TRUE(a.done());
  // Once a line is complete, every further feed takes nothing.
  EXPECT_EQ(a.feed("more"), 0u);
  EXPECT_EQ(a.take(), "abcde\n");

  LineAssembler exact(10);  // the limit counts the newline; exactly the limit passes
  exact.feed("123456789\n");
  EXPECT_TRUE(exact.done());
  EXPECT_FALSE(exact.too_long());

  LineAssembler over(10);
  // Ten bytes without a newline are still within the limit. The newline makes 11, so the line
  // becomes too long and its bytes are dropped, leaving size 0.
  over.feed("1234567890");
  EXPECT_FALSE(over.too_long());
  over.feed("\n");
  EXPECT_TRUE(over.too_long());
  EXPECT_EQ(over.size(), 0u);
}

// Writes `chunks` one after the other into one end of a socket pair and reads a line from the other.
LineRead read_line_from(const std::vector<std::string>& chunks, bool close_after, std::size_t max = 64) {
  namespace asio = boost::asio;
  // The chunks are written synchronously before the reading coroutine starts, so they must fit in
  // the socket buffer; run returns once the coroutine ends.
  asio::io_context ctx;
  asio::local::stream_protocol::socket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  for (const auto& c : chunks) asio::write(a, asio::buffer(c));
  // Shutting the send side gives the reader end of stream right after the chunks.
  if (close_after) a.shutdown(asio::socket_base::shutdown_send);
  auto fut = asio::co_spawn(ctx, read_protocol_line(b, max), asio::use_future);
  ctx.run();
  // get rethrows any exception that escaped the coroutine.
  return fut.get();
}

TEST(ServiceProtocol, ReadsOneLineFromAStream) {
  // The line spans two writes, and the text after its newline is left unread.
  LineRead r = read_line_from({"{\"cmd\":", "\"stop\"}\n{\"cmd\":\"log\"}\n"}, false);
  EXPECT_EQ(r.error, LineError::none);
  EXPECT_EQ(r.line, "{\"cmd\":\"stop\"}\n");

  r = read_line_from({"{\"cmd\":\"status\"}"}, true);  // no newline, then end of stream
  EXPECT_EQ(r.error, LineError::none);
  EXPECT_EQ(r.line, "{\"cmd\":\"status\"}");

  r = read_line_from({}, true);  // closed without writing
  EXPECT_EQ(r.error, LineError::none);
  EXPECT_EQ(r.line, "");

  // Bytes that are not valid UTF-8 are refused even inside a string value.
  r = read_line_from({"{\"cmd\":\"\xC0\xAF\"}\n"}, false);
  EXPECT_EQ(r.error, LineError::not_utf8);

  // With max 64, 64 bytes plus the newline make 65 and are too long, while 63 plus the newline
  // make exactly 64 and pass.
  r = read_line_from({std::string(64, 'x'), "\n"}, false);
  EXPECT_EQ(r.error, LineError::too_long);

  r = read_line_from({std::string(63, 'x'), "\n"}, false);
  EXPECT_EQ(r.error, LineError::none);
  EXPECT_EQ(r.line.size(), 64u);
}

}  // namespace
}  // namespace rvpn
