// The budget of request bodies held in memory, on its own and at POST "/drafts".
#include "service/body_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/fake_request.h"
#include "service/route_context.h"
#include "service/routes.h"
#include "service/wire.h"

namespace norta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(BodyBudget, ReservesUpToTheLimitAndReleasesWithTheReservation) {
  BodyBudget budget(10 * MIB);
  std::optional<BodyReservation> first = budget.try_reserve(6 * MIB);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.try_reserve(5 * MIB));
  {
    std::optional<BodyReservation> second = budget.try_reserve(4 * MIB);  // exactly the limit
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.held_bytes(), 10 * MIB);
    BodyReservation moved = std::move(*second);
    second.reset();  // the moved-from reservation releases nothing
    EXPECT_EQ(budget.held_bytes(), 10 * MIB);
  }
  EXPECT_EQ(budget.held_bytes(), 6 * MIB);
  first.reset();
  EXPECT_EQ(budget.held_bytes(), 0u);

  // A body alone is taken whatever its size; nothing beside it.
  std::optional<BodyReservation> large = budget.try_reserve(11 * MIB);
  ASSERT_TRUE(large);
  EXPECT_FALSE(budget.try_reserve(1));
}

TEST(BodyBudget, DefaultsToTheSmallerOfTwoGibAndHalfTheMemory) {
  EXPECT_EQ(default_body_budget(std::uint64_t{8} << 30), 2048 * MIB);
  EXPECT_EQ(default_body_budget(std::uint64_t{3} << 30), 1536 * MIB);
  EXPECT_EQ(default_body_budget(0), 2048 * MIB);
  EXPECT_EQ(RouteContext(Settings{}).body_budget.limit_bytes(),
            default_body_budget(physical_memory_bytes()));
}

// A body that stops after its first block until it is let go.
class HeldBodyReader final : public BodyReader {
 public:
  explicit HeldBodyReader(std::string body) : body_(std::move(body)) {}
  std::size_t read_some(char* destination, std::size_t size) override {
    std::unique_lock lock(mutex_);
    if (position_ > 0) {
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    const std::size_t count = std::min({size, body_.size() - position_, std::size_t{4096}});
    std::memcpy(destination, body_.data() + position_, count);
    position_ += count;
    return count;
  }
  void wait_until_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string body_;
  std::size_t position_ = 0;
  bool started_ = false;
  bool released_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A form body of about `size` bytes without the fields a draft needs.
std::string form_body(std::size_t size) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n";
  const std::string tail = "\r\n--b--\r\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

Request form_request(BodyReader& reader, std::size_t length) {
  Request request;
  request.method = "POST";
  request.target = "/drafts";
  request.headers = {{"Content-Type", "multipart/form-data; boundary=b"},
                     {"Content-Length", std::to_string(length)},
                     {"Origin", "https://norta.example"}};
  request.body = &reader;
  return request;
}

TEST(DraftsRouteBodyBudget, RefusesABodyBeyondTheBudgetUntilTheBodyInMemoryIsFreed) {
  Settings settings;
  settings.body_budget_bytes = MIB;
  settings.web_origins = {"https://norta.example"};
  const auto context = std::make_shared<RouteContext>(settings);
  const std::size_t length = 600 * 1024;

  // The first body is being received: its reservation is held while it is read.
  HeldBodyReader first_reader(form_body(length));
  Response first;
  std::thread receiving([&] {
    const Request request = form_request(first_reader, length);
    first = drafts_route(request, *context);
  });
  first_reader.wait_until_started();
  EXPECT_EQ(context->body_budget.held_bytes(), length);

  // The second is refused before any byte of it is read, with the route's failure answer.
  test::StringBodyReader second_reader(form_body(length));
  const Request second = form_request(second_reader, length);
  const Response refused = drafts_route(second, *context);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(
      write_json(refused.body),
      R"({"ok": false, "message": "连接器正忙：正在接收的发布已占用 1 MiB 内存，请等当前保存完成后再试", )"
      R"("error": {"interface": "POST /drafts", "httpStatus": 503, "message": )"
      R"("连接器正忙：正在接收的发布已占用 1 MiB 内存，请等当前保存完成后再试"}, )"
      R"("draftSaved": false})");
  EXPECT_EQ(second_reader.bytes_read(), 0u);
  const std::string answer =
      respond(second, settings.web_origins, refused.status, refused.body, refused.headers);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nRetry-After: 10\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nAccess-Control-Allow-Origin: https://norta.example\r\n"));

  // Once the first request has ended, its memory is freed and the same body is taken.
  first_reader.release();
  receiving.join();
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(context->body_budget.held_bytes(), 0u);
  test::StringBodyReader again_reader(form_body(length));
  const Response again = drafts_route(form_request(again_reader, length), *context);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "缺少歌名或艺人");
  EXPECT_TRUE(again.headers.empty());
  EXPECT_EQ(again_reader.bytes_read(), length);
  EXPECT_EQ(context->body_budget.held_bytes(), 0u);
}

}  // namespace
}  // namespace norta
