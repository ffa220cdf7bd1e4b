// The request envelope (base64 of JSON) and the answer envelopes, through a
// real server so that an aborted request is seen as a client sees it.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "backend/common/json_writer.hpp"
#include "backend/handlers/routes.hpp"
#include "backend/handlers/types.hpp"
#include "http_client.hpp"
#include "test_server.hpp"
#include "testutil/envelope.hpp"

namespace {

using testutil::exchangeRaw;
using testutil::request;

using testutil::base64;

// Echoes the decoded record so the test sees what Decode made of the body.
std::shared_ptr<const http::Router> echoRoutes() {
  auto r = std::make_shared<http::Router>();
  r->add("/echo", http::bhttp::verb::post, [](http::Exchange& ex) -> boost::asio::awaitable<void> {
    auto req = co_await handlers::receiveRequest<handlers::PeerConnectionRequest>(ex);
    if (!req) co_return;
    co_await handlers::sendJson(ex, common::json::ObjectWriter()
                                        .add("ip", req->CameraIP)
                                        .add("port", req->CameraPort)
                                        .add("type", req->SessionDescription.type.value)
                                        .add("sdp", req->SessionDescription.sdp)
                                        .str());
  });
  r->add("/status", http::bhttp::verb::post, [](http::Exchange& ex) -> boost::asio::awaitable<void> {
    auto req = co_await handlers::receiveRequest<handlers::RecordingToggleRequest>(ex, handlers::OnReadFailure::PlainText400);
    if (!req) co_return;
    co_await handlers::sendJson(ex, common::json::ObjectWriter()
                                        .add("flag", req->RecordFlag)
                                        .add("rate", req->FrameRate)
                                        .str());
  });
  return r;
}

class Envelope : public ::testing::Test {
 protected:
  testutil::Answer post(std::string_view body, std::string_view path = "/echo") {
    return exchangeRaw(server.port(), request("POST", path, "", body));
  }
  testutil::TestServer server{handlers::ShardHandler(echoRoutes())};
};

struct DecodeCase {
  const char* name;
  std::string json;
  const char* echoed;  // nullptr: the request must be aborted
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decoding : public Envelope, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decoding, FillsTheRecordOrAbortsTheRequest) {
  const auto& c = GetParam();
  auto a = post(base64(c.json));
  if (c.echoed == nullptr) {
    EXPECT_EQ(a.raw, "") << "an undecodable body must get no answer at all";
  } else {
    EXPECT_EQ(a.status(), 200);
    EXPECT_EQ(a.body(), c.echoed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decoding,
    ::testing::Values(
        DecodeCase{"Plain", R"({"CameraIP":"10.0.0.7","CameraPort":5000})", R"({"ip":"10.0.0.7","port":5000,"type":"","sdp":""})"},
        DecodeCase{"LowerCaseNames", R"({"cameraip":"10.0.0.7","cameraport":5000})", R"({"ip":"10.0.0.7","port":5000,"type":"","sdp":""})"},
        DecodeCase{"ExtraMemberIgnored", R"({"CameraIP":"a","RequestNo":17,"CameraPort":1})", R"({"ip":"a","port":1,"type":"","sdp":""})"},
        DecodeCase{"LaterDuplicateWins", R"({"CameraPort":1,"cameraPORT":2})", R"({"ip":"","port":2,"type":"","sdp":""})"},
        DecodeCase{"MissingPortIsZero", R"({"CameraIP":"a"})", R"({"ip":"a","port":0,"type":"","sdp":""})"},
        DecodeCase{"NullRecord", "null", R"({"ip":"","port":0,"type":"","sdp":""})"},
        DecodeCase{"NullMember", R"({"CameraIP":null,"CameraPort":null,"SessionDescription":null})", R"({"ip":"","port":0,"type":"","sdp":""})"},
        DecodeCase{"WhiteSpaceAround", " \n{\"CameraPort\":-7}\t", R"({"ip":"","port":-7,"type":"","sdp":""})"},
        DecodeCase{"OfferInCapitals", R"({"SessionDescription":{"type":"Offer","sdp":"v=0"}})", R"({"ip":"","port":0,"type":"offer","sdp":"v=0"})"},
        DecodeCase{"HtmlCharactersEscapedInAnswers", R"({"CameraIP":"<a&b>"})", R"({"ip":"\u003ca\u0026b\u003e","port":0,"type":"","sdp":""})"},
        DecodeCase{"PortAsString", R"({"CameraPort":"5000"})", nullptr},
        DecodeCase{"PortAsFraction", R"({"CameraPort":5000.5})", nullptr},
        DecodeCase{"PortWithExponent", R"({"CameraPort":5e3})", nullptr},
        DecodeCase{"IpAsNumber", R"({"CameraIP":5})", nullptr},
        DecodeCase{"NotAnObject", R"([1,2])", nullptr},
        DecodeCase{"UnknownSdpType", R"({"SessionDescription":{"type":"video"}})", nullptr},
        DecodeCase{"TwoValues", R"({} {})", nullptr},
        DecodeCase{"TrailingComma", R"({"CameraPort":1,})", nullptr},
        DecodeCase{"EmptyText", "", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Envelope, Base64BrokenIntoCrLfLinesDecodes) {
  std::string text = base64(R"({"CameraIP":"192.168.100.200","CameraPort":5000,"SessionDescription":{"type":"offer","sdp":"v=0 and a long description"}})");
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  auto a = post(lines);
  EXPECT_EQ(a.body(), R"({"ip":"192.168.100.200","port":5000,"type":"offer","sdp":"v=0 and a long description"})");
}

TEST_F(Envelope, MalformedBase64AbortsWithoutAnswer) {
  std::string good = base64(R"({"CameraIP":"a?"})");  // "?" makes a "/" or "+" likely in the encoding
  ASSERT_EQ(good.back(), '=');
  std::string unpadded = good.substr(0, good.find('='));
  std::string urlSafe = base64(R"({"CameraIP":"???>>>"})");
  ASSERT_NE(urlSafe.find_first_of("+/"), std::string::npos);
  for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  for (const auto& body : {unpadded, urlSafe, std::string(""), std::string("e30=x"), std::string("e30 =")}) {
    EXPECT_EQ(post(body).raw, "") << body;
  }
  // Bits left over in the last group are ignored: "e31=" decodes like "e30=" ("{}").
  EXPECT_EQ(post("e31=").status(), 200);
  // The server goes on serving after aborted requests.
  EXPECT_EQ(post(base64("{}")).status(), 200);
}

TEST_F(Envelope, UnreadableBodyAnswersErrorReadingInputOr400) {
  // A chunked body that breaks off in a malformed chunk cannot be read.
  std::string broken = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n";
  auto a = exchangeRaw(server.port(), broken);
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body(), R"({"Success":false,"Payload":"{\"Error\":\"Error reading input\"}"})");

  std::string brokenStatus = "POST /status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n";
  a = exchangeRaw(server.port(), brokenStatus);
  EXPECT_EQ(a.status(), 400);
  EXPECT_EQ(a.body(), "Failed to read body\n");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Envelope, LargeBodyWithExpectContinueIsRead) {
  std::string sdp(300000, 'a');
  std::string body = base64(R"({"SessionDescription":{"type":"offer","sdp":")" + sdp + "\"}}");
  std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  auto a = exchangeRaw(server.port(), req);
  EXPECT_NE(a.raw.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(a.raw.find(sdp), std::string::npos);
}

TEST(EnvelopeBytes, ErrorEnvelopeCarriesThePayloadAsAString) {
  std::string env = handlers::CreateNewErrorResponse("Error reading input");
  EXPECT_EQ(env, R"({"Success":false,"Payload":"{\"Error\":\"Error reading input\"}"})");
  auto parsed = boost::json::parse(env).as_object();
  EXPECT_FALSE(parsed.at("Success").as_bool());
  auto payload = boost::json::parse(parsed.at("Payload").as_string()).as_object();
  EXPECT_EQ(payload.size(), 1u);
  EXPECT_EQ(payload.at("Error").as_string(), "Error reading input");
}

TEST(EnvelopeBytes, SuccessEnvelopeEndsWithTheBraceAndPlainObjectsWithALineFeed) {
  EXPECT_EQ(handlers::CreateNewOKResponse(true, R"({"Filename":"a<b"})"),
            R"({"Success":true,"Payload":"{\"Filename\":\"a\u003cb\"}"})");
  EXPECT_EQ(common::json::PlainObject().add("success", false).add("error", "not_found").str(),
            "{\"error\":\"not_found\",\"success\":false}\n");
}

TEST(JsonText, StringsEscapeLikeTheWireFormatRequires) {
  std::string out;
  common::json::appendString(out, "q\"b\\n\n\x01<>&\xE2\x80\xA8\xE2\x80\xA9 ok \xC3\xA9 bad:\xFF\xC3");
  EXPECT_EQ(out, R"("q\"b\\n\n\u0001\u003c\u003e\u0026\u2028\u2029 ok é bad:\ufffd\ufffd")");
}

TEST(JsonText, NumbersUseTheEcmaScriptForm) {
  struct {
    double v;
    const char* text;
  } cases[] = {{0, "0"}, {10, "10"}, {-3, "-3"}, {0.1, "0.1"}, {12.345, "12.345"}, {1e-6, "0.000001"},
               {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
               {123456789.125, "123456789.125"}};
  for (const auto& c : cases) {
    std::string out;
    common::json::appendNumber(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
