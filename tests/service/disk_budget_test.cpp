// The disk budget of request bodies, on its own and at POST "/drafts".
#include "service/disk_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/units.h"
#include "service/fake_request.h"
#include "service/route_context.h"
#include "service/routes.h"
#include "service/wire.h"

namespace norta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Bodies fit the free space less the margin and less what the bodies being received have yet to
// write; bytes written move from the reservation to the disk, and what is never written goes
// with the reservation.
TEST(DiskBudget, CountsFreeSpaceMarginAndWhatBodiesHaveYetToWrite) {
  std::uint64_t free = 1000 * MIB;
  DiskBudget budget([&free](const std::filesystem::path&) { return free; }, 100 * MIB);
  EXPECT_EQ(budget.available("tmp"), 900 * MIB);
  std::optional<DiskReservation> first = budget.try_reserve("tmp", 600 * MIB);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.try_reserve("tmp", 301 * MIB));
  {
    std::optional<DiskReservation> second = budget.try_reserve("tmp", 300 * MIB);  // all of it
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.available("tmp"), 0u);
    DiskReservation moved = std::move(*second);
    second.reset();  // the moved-from reservation releases nothing
    EXPECT_EQ(budget.pending_bytes(), 900 * MIB);
  }
  EXPECT_EQ(budget.pending_bytes(), 600 * MIB);

  first->written(200 * MIB);
  free -= 200 * MIB;
  EXPECT_EQ(budget.pending_bytes(), 400 * MIB);
  EXPECT_EQ(budget.available("tmp"), 300 * MIB);
  first->written(1000 * MIB);  // more than declared counts as all of it
  EXPECT_EQ(first->unwritten(), 0u);
  first.reset();
  EXPECT_EQ(budget.pending_bytes(), 0u);

  // A body larger than the disk can take is refused even alone.
  free = 100 * MIB;
  EXPECT_FALSE(budget.try_reserve("tmp", 1));
}

TEST(DiskBudget, MeasuresTheDiskOfTheFolder) {
  const DiskBudget budget;
  const auto space = std::filesystem::space(std::filesystem::temp_directory_path());
  const std::uint64_t expected =
      space.available > DISK_MARGIN_BYTES ? space.available - DISK_MARGIN_BYTES : 0;
  // Other writers on the machine move it a little.
  EXPECT_NEAR(static_cast<double>(budget.available(std::filesystem::temp_directory_path())),
              static_cast<double>(expected), 256.0 * MIB);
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

TEST(DraftsRouteDiskBudget, RefusesABodyTheDiskCannotTakeUntilTheBodyBeingReceivedHasEnded) {
  Settings settings;
  settings.web_origins = {"https://norta.example"};
  const auto context = std::make_shared<RouteContext>(settings);
  context->disk_budget = DiskBudget([](const std::filesystem::path&) { return MIB; }, 0);
  const std::size_t length = 600 * 1024;

  // The first body is being received: its reservation is held while it is read.
  HeldBodyReader first_reader(form_body(length));
  Response first;
  std::thread receiving([&] {
    const Request request = form_request(first_reader, length);
    first = drafts_route(request, *context);
  });
  first_reader.wait_until_started();
  EXPECT_EQ(context->disk_budget.pending_bytes(), length);

  // The second is refused before any byte of it is read, with the route's failure answer.
  test::StringBodyReader second_reader(form_body(length));
  const Request second = form_request(second_reader, length);
  const Response refused = drafts_route(second, *context);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(
      write_json(refused.body),
      R"({"ok": false, "message": "临时文件夹所在磁盘空间不足：接收这次发布需要 1 MiB，目前可用 0 )"
      R"(MiB，请清理磁盘或等当前保存完成后再试", "error": {"interface": "POST /drafts", )"
      R"("httpStatus": 503, "message": "临时文件夹所在磁盘空间不足：接收这次发布需要 1 MiB，目前)"
      R"(可用 0 MiB，请清理磁盘或等当前保存完成后再试"}, )"
      R"("draftSaved": false})");
  EXPECT_EQ(second_reader.bytes_read(), 0u);
  const std::string answer =
      respond(second, settings.web_origins, refused.status, refused.body, refused.headers);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nRetry-After: 10\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nAccess-Control-Allow-Origin: https://norta.example\r\n"));

  // Once the first body has been read, what it did not write is free again and the same body is
  // taken.
  first_reader.release();
  receiving.join();
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(context->disk_budget.pending_bytes(), 0u);
  test::StringBodyReader again_reader(form_body(length));
  const Response again = drafts_route(form_request(again_reader, length), *context);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["message"], "缺少歌名或艺人");
  EXPECT_TRUE(again.headers.empty());
  EXPECT_EQ(again_reader.bytes_read(), length);
  EXPECT_EQ(context->disk_budget.pending_bytes(), 0u);
}

}  // namespace
}  // namespace norta
