// The host's fetch of a job's picture from the service, against a small loopback HTTP server.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "commands.hpp"
#include "service_output.hpp"
#include "store/images.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using brushloom::testing::files_in;
using brushloom::testing::LoopbackServer;
using brushloom::testing::ThreadServices;
using brushloom::testing::png_bytes;

// Cuts the body into chunks of at most `piece` bytes, which must be above zero or the loop would
// not advance. Sizes are in hex: 250 bytes in pieces of 100 are announced as 64, 64 and 32. The
// extension and the trailer are legal extras a reader has to skip. With `finish` false the closing
// zero chunk is left out, so the body just stops.
std::string chunked(const std::string& body, std::size_t piece, bool finish = true) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", part.size());
    out += size + part + "\r\n";
  }
  if (finish) out += "0\r\nx-trailer: 1\r\n\r\n";
  return out;
}

// `length_line` is pasted in as it is, so it must bring its own CRLF or be empty; without the CRLF
// it would run into the Connection header.
std::string head(std::string_view status, std::string_view type, std::string_view length_line) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) + "\r\n" +
         std::string(length_line) + "Connection: close\r\n\r\n";
}

std::string with_body(std::string_view status, std::string_view type, const std::string& body) {
  return head(status, type, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

class ServiceOutputTest : public ::testing::Test {
 protected:
  brushloom::testing::TempAppPaths temp;
  fs::path pictures = *temp.paths.pictures_dir;

  // Sets only the source; the remaining fields keep their defaults.
  brushloom::StoreImageRequest request() {
    brushloom::StoreImageRequest request;
    request.source = "generated";
    return request;
  }
  // Looks at both the pictures folder and the table, since a failed store could leave a file
  // without a row or a row without a file. A failed ASSERT ends this helper only, not the calling
  // test.
  void expect_nothing_kept() {
    EXPECT_TRUE(files_in(pictures).empty());
    auto rows = brushloom::get_all_images(temp.paths);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }
};

TEST_F(ServiceOutputTest, AWholeBodyIsStoredByteForByteWithContentLengthOrChunked) {
  const std::string picture = png_bytes(640, 480, 3 << 20);
  for (const bool use_chunks : {false, true}) {
    SCOPED_TRACE(use_chunks ? "chunked" : "content-length");
    // The two answers carry the same bytes with different framing. The charset parameter on the
    // second must not reach the stored type, which is expected to be plain "image/png".
    LoopbackServer server(use_chunks ? head("200 OK", "image/png", "Transfer-Encoding: chunked\r\n") +
                                           chunked(picture, 100000)
                                     : head("200 OK", "image/png; charset=binary",
                                            "Content-Length: " + std::to_string(picture.size()) + "\r\n") +
                                           picture);
    // The slash added to the address must not be doubled in the request line, which is checked
    // below as "/api/images/jobs/4f1c-9a_B/images/2".
    auto stored = brushloom::store_service_output(temp.paths, server.url() + "/", "t0ken",
                                                  "4f1c-9a_B", 2, request());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(brushloom::testing::read_file(stored->file_path), picture);
    EXPECT_EQ(stored->mime_type, "image/png");
    EXPECT_EQ(stored->source, "generated");
    EXPECT_EQ(stored->width, 640);
    EXPECT_EQ(stored->height, 480);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /api/images/jobs/4f1c-9a_B/images/2 HTTP/1.1\r\n")) << requests[0];
    // The CRLF on both sides makes this match one whole header line, not a piece of a longer
    // value.
    EXPECT_NE(requests[0].find("\r\nX-Brushloom-Token: t0ken\r\n"), std::string::npos) << requests[0];
  }
}

TEST_F(ServiceOutputTest, BadAnswersKeepNothingAndSayWhy) {
  const std::string picture = png_bytes(64, 64, 5000);
  const std::string length = "Content-Length: " + std::to_string(picture.size()) + "\r\n";
  // Each answer breaks one thing. "cut short" announces 9000 bytes and sends 4000, and the error
  // has to carry the number received. "zz" is not a hex size, so that body ends after 0 bytes.
  // With neither a length nor chunks the end of the connection is the only end mark, and a
  // truncated picture would look complete. For error statuses the service's own JSON message is
  // passed on, with the status number as the fallback.
  const struct {
    const char* name;
    std::string answer;
    std::string error;  // a part of the error text
  } cases[] = {
      {"not an image type", head("200 OK", "text/html", length) + picture, "不是图片（text/html）"},
      {"image type, other bytes", head("200 OK", "image/png", "Content-Length: 11\r\n") + "hello world",
       brushloom::ImageError::unsupported_image().text()},
      {"cut short", head("200 OK", "image/png", "Content-Length: 9000\r\n") + picture.substr(0, 4000), "4000"},
      {"chunked, cut short", head("200 OK", "image/png", "Transfer-Encoding: chunked\r\n") + chunked(picture, 1000, false),
       "broke off"},
      {"chunked, garbled size", head("200 OK", "image/png", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n",
       brushloom::ImageError::incomplete("received 0 bytes before the body broke off").text()},
      {"no length", head("200 OK", "image/png", "") + picture, "没有注明长度"},
      {"404", with_body("404 Not Found", "application/json", R"({"error":{"message":"生成任务不存在或已过期"}})"),
       "生成任务不存在或已过期"},
      {"500 without a message", with_body("500 Internal", "text/plain", "oops"), "HTTP 500"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "无法识别"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.answer);
    auto stored = brushloom::store_service_output(temp.paths, server.url(), "t0ken", "job-1", 0, request());
    ASSERT_FALSE(stored);
    // Only a part of the text has to match, so the wording around it may change freely.
    EXPECT_NE(stored.error().find(c.error), std::string::npos) << stored.error();
    expect_nothing_kept();
  }
}

TEST_F(ServiceOutputTest, IdsThatCouldNameAnotherAddressAndOtherHostsAreRefusedBeforeAnyRequest) {
  // This server would answer 200, so a request that slipped past the id check would show up in
  // `accepted` below.
  LoopbackServer server(head("200 OK", "image/png", "Content-Length: 0\r\n"));
  // Pasted into the request, these would change its meaning: "a?x=1" starts a query, "a#b" a
  // fragment, ".." climbs a level, and the CRLF one would add a header line.
  for (const char* id : {"", "a/b", "..", "../health", "a?x=1", "a%2Fb", "a#b", "a b", "a\r\nX: y", "é"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(brushloom::is_valid_job_id(id));
    auto stored = brushloom::store_service_output(temp.paths, server.url(), "t0ken", id, 0, request());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "生成任务标识无效");
  }
  // All its characters are allowed ones, so this id is refused for its length alone.
  EXPECT_FALSE(brushloom::is_valid_job_id(std::string(129, 'a')));
  // Two addresses are off the loopback; the third is on it but uses https, which is refused as
  // well.
  for (const char* address : {"http://10.1.2.3:8788", "http://example.com:80", "https://127.0.0.1:8788"}) {
    auto stored = brushloom::store_service_output(temp.paths, address, "t0ken", "job-1", 0, request());
    ASSERT_FALSE(stored);
  }
  EXPECT_EQ(server.accepted.load(), 0);
  expect_nothing_kept();
}

TEST_F(ServiceOutputTest, TheCommandAsksOnlyThisRunsServiceAndQueuesTheThumbnail) {
  const std::string picture = png_bytes(32, 16, 100);
  LoopbackServer server(head("200 OK", "image/png", "Content-Length: " + std::to_string(picture.size()) + "\r\n") +
                        picture);
  ThreadServices services;
  auto state = std::make_shared<brushloom::BackendState>();
  std::vector<std::string> queued;
  // image_stored may be called from a service thread while the test thread owns the list, so both
  // sides take this lock.
  std::mutex queued_mutex;
  brushloom::CommandContext context{temp.paths, &services, state};
  context.image_stored = [&](std::string id) {
    std::lock_guard lock(queued_mutex);
    queued.push_back(std::move(id));
  };
  const brushloom::CommandTable table = brushloom::build_command_table();
  // Turns the callback reply into a blocking call. Capturing the promise by reference holds
  // because get() keeps this frame alive until the reply is set. Failures are JSON too, a plain
  // string, so both outcomes can be parsed.
  auto call = [&](const nlohmann::json& args) {
    std::promise<brushloom::CommandReply> reply;
    table.dispatch(context, "store_service_output", args.dump(), [&](brushloom::CommandReply r) { reply.set_value(r); });
    const brushloom::CommandReply answer = reply.get_future().get();
    return std::pair{answer.ok, nlohmann::json::parse(answer.json)};
  };
  const nlohmann::json fields = {{"source", "generated"}, {"directory", nullptr}};

  // No service announced in this run: nothing is asked.
  EXPECT_EQ(call({{"jobId", "job-1"}, {"index", 0}, {"request", fields}}),
            std::pair(false, nlohmann::json("本地后端服务未运行")));
  ASSERT_TRUE(state->set_base_url(server.url()));
  // In turn: an id that climbs out of the path, a negative index, and a request without a source.
  // The service is announced by now, so the refusal comes from the arguments, and the count of 0
  // below shows that it comes before any connection.
  for (const nlohmann::json& bad : {nlohmann::json{{"jobId", "../x"}, {"index", 0}, {"request", fields}},
                                    nlohmann::json{{"jobId", "job-1"}, {"index", -1}, {"request", fields}},
                                    nlohmann::json{{"jobId", "job-1"}, {"index", 0}, {"request", {{"directory", "x"}}}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(call(bad).first);
  }
  EXPECT_EQ(server.accepted.load(), 0);

  const auto [ok, answer] = call({{"jobId", "job-1"}, {"index", 3}, {"request", fields}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer["source"], "generated");
  EXPECT_EQ(answer["width"], 32);
  EXPECT_EQ(answer["height"], 16);
  EXPECT_EQ(brushloom::testing::read_file(answer["filePath"].get<std::string>()), picture);
  ASSERT_EQ(server.requests().size(), 1u);
  // The token comes from the backend state of this run; the command's arguments carry none.
  EXPECT_NE(server.requests()[0].find("\r\nX-Brushloom-Token: " + state->token() + "\r\n"), std::string::npos);
  std::lock_guard lock(queued_mutex);
  // The list is read after the reply has arrived, so image_stored must have run before the reply
  // was sent, and exactly once.
  EXPECT_EQ(queued, std::vector<std::string>{answer["id"].get<std::string>()});
}

}  // namespace
