/*
 * Uploads files through the storage client to a simulated object store and checks both what the
 * store keeps and what went over the wire. A typical test writes a file with known content,
 * registers credentials, plants faults at the simulator, uploads, and then reads back the stored
 * object, the recorded requests and the recorded retry pauses. The fixture shares one simulator
 * connection, one random key prefix and one list of pauses among its helpers, so tests that loop
 * over cases use new keys or clear these records between rounds. Faults must be in place before
 * the upload starts, and they stay active until cleared unless limited by a count.
 */
#include "hikoon/storage_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "hikoon/storage_multipart.h"
#include "platform/files.h"
#include "platform/hashing.h"
#include "sim/hikoon_sim.h"
#include "support/flaky_proxy.h"
#include "support/scoped_cookie_file.h"
#include "support/sim_control.h"
#include "support/sim_process.h"

namespace norta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Held in 64 bits so that sizes such as 5 * MiB + 123 are computed in 64 bits too.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
// The credentials issued below are registered for this folder, so the keys the tests upload to lie
// under it.
const std::string FOLDER = "albums/material/2025-03-07/x";

using test::TempDir;

// Writes `size` pseudo-random bytes and returns their MD5 in hex.
std::string write_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed = 1) {
  // The same size and seed give the same bytes on every run. Tests that loop pass the round number
  // as the seed, so an object left by one round cannot pass for that of the next.
  std::mt19937 random(seed);
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(random());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a client opens it. Binary mode keeps Windows from expanding newline bytes, which would
  // change both size and digest.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
  return md5_hex(content);
}

// Eight random hex digits: keys of their own for each test, since on Windows every test shares
// the driver's simulator (and a rerun finds the objects of the last run).
std::string random_tag() {
  std::random_device device;
  const std::uint32_t value = device();
  return to_hex(reinterpret_cast<const unsigned char*>(&value), sizeof value);
}

// Hands out credentials from the simulator as its token call would, for `bucket` and FOLDER.
StorageCredentials issue_credentials(test::SimControl& sim,
                                     const std::string& bucket = sim::SIM_BUCKET) {
  // The counter keeps credentials apart within one process and the random tag keeps them apart
  // between processes: the first call might give the suffix "1" + "9f03c2aa".
  static int counter = 0;
  const std::string n = std::to_string(++counter) + random_tag();
  // The last value is a time ten minutes ahead of the real clock, whatever clock a test gives its
  // client.
  sim::SimStorageCredential credential{"AKIDtest" + n,  "secretkeytest" + n,
                                       "tokentest" + n, bucket,
                                       FOLDER,          std::time(nullptr) + 600};
  // Registered before it is returned, so that no client can present credentials the simulator has
  // yet to learn.
  sim.add_storage_credential(credential);
  return {credential.secret_id, credential.secret_key, credential.session_token};
}

// Empty when the bucket holds no object under the key, which the failure tests use to show that
// nothing was stored.
std::optional<sim::SimStoredObject> stored(test::SimControl& sim, const std::string& key,
                                           const std::string& bucket = sim::SIM_BUCKET) {
  return sim.stored_object(bucket, key);
}

// The storage client's own client for the simulator: HTTPS through its test authority on
// Windows, plain HTTP on Linux.
StorageDependencies sim_dependencies(const test::SimControl& sim) {
  StorageDependencies deps;
  // The options are captured by value, so the factory does not depend on the reference to the
  // simulator after this function returns.
  deps.make_client = [options = sim.client_options()] { return make_http_client(options); };
  return deps;
}

// Port 0 stands for the simulator's own port. The domain carries the port, and the client puts the
// bucket and region in front of it, as the host check in the single PUT test shows.
StorageEndpoint sim_endpoint(const test::SimControl& sim, std::uint16_t port = 0) {
  return {sim.scheme(), "localhost:" + std::to_string(port != 0 ? port : sim.port()),
          "ap-shanghai"};
}

// Fixture for the tests that talk to the simulator. When the simulator cannot be started the test
// is skipped and started_ stays empty, so sim() and the helpers built on it may be used only after
// a successful SetUp.
class StorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::start_controlled_sim();
    // The skip returns from SetUp at once. GoogleTest then leaves out the test body but still runs
    // TearDown, which is why TearDown looks at started_ first.
    if (!started) GTEST_SKIP() << test::SIM_PROCESS_MISSING;
    started_.emplace(std::move(*started));
    // The simulator may be shared and still hold faults and requests of an earlier test. sim()
    // reads started_, so this has to follow the emplace.
    sim().clear_faults();
    sim().clear_requests();
    // Must be set before key_, because key() builds the name from it.
    tag_ = random_tag();
    key_ = key("0123456789abcdef0123456789abcdef.wav");
  }
  void TearDown() override {
    if (started_) sim().clear_faults();
  }

  test::SimControl& sim() { return started_->control; }
  const test::SimControl& sim() const { return started_->control; }
  // A key under FOLDER that no other test uses.
  std::string key(std::string_view name) const {
    return FOLDER + "/" + tag_ + "/" + std::string(name);
  }
  StorageEndpoint endpoint() const { return sim_endpoint(sim()); }
  // Replaces the client's pause by one that only notes the delay, so retries run at once and tests
  // can compare the back-off. Part workers may pause at the same time, hence the lock. The
  // function refers to the fixture, so it must not be called after the fixture is gone.
  StorageDependencies dependencies() {
    StorageDependencies deps = sim_dependencies(sim());
    deps.sleep = [this](std::chrono::milliseconds delay) {
      std::lock_guard lock(sleeps_mutex_);
      sleeps_.push_back(delay);
    };
    return deps;
  }
  // The StorageError the upload of `path` under key_ fails with; std::nullopt, and a test
  // failure, when it succeeds.
  std::optional<StorageError> upload_error(StorageClient& client,
                                           const std::filesystem::path& path) {
    // Only a StorageError is turned into a result. An exception of another type leaves the helper
    // and fails the test through GoogleTest.
    try {
      client.upload_file(sim::SIM_BUCKET, key_, path, "audio/x-wav");
    } catch (const StorageError& error) {
      return error;
    }
    ADD_FAILURE() << "the upload succeeded";
    return std::nullopt;
  }
  // Low limits that make small files go in parts: 3 MiB gives three parts, and 5 MiB + 123 bytes
  // gives six, the last of 123 bytes.
  static UploadOptions small_parts() {
    UploadOptions options;
    options.multipart_threshold = MiB;
    options.part_size = MiB;
    options.max_parts_in_flight = 3;
    return options;
  }
  // Returns the recorded requests for any key of this test, not just key_, since key("") is their
  // common prefix. Tests with several rounds must therefore clear the records or count by key. An
  // empty target_part matches every target.
  std::vector<sim::RecordedRequest> storage_requests(std::string_view method,
                                                     std::string_view target_part = "") {
    std::vector<sim::RecordedRequest> found;
    for (const sim::RecordedRequest& request : sim().requests("/" + key(""))) {
      if (request.host.find(".cos.") != std::string::npos && request.method == method &&
          request.target.find(target_part) != std::string::npos) {
        found.push_back(request);
      }
    }
    return found;
  }

  std::optional<test::ControlledSim> started_;
  std::string tag_;
  // The key upload_error uploads to. A test that needs a new one for each round assigns it before
  // planting the fault.
  std::string key_;
  TempDir dir_;
  // Guards the additions to sleeps_ made by part workers. The tests read and clear the list
  // without it, which is sound only while no upload is running.
  std::mutex sleeps_mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(StorageClientTest, SmallFileGoesInOneSignedPut) {
  const auto path = dir_.path() / "small.wav";
  const std::string md5 = write_file(path, 100 * 1024);
  const StorageCredentials credentials = issue_credentials(sim());
  StorageClient client(endpoint(), credentials, dependencies());
  client.upload_file(sim::SIM_BUCKET, key_, path, "audio/x-wav");

  const auto object = stored(sim(), key_);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, 100u * 1024);
  EXPECT_EQ(object->md5, md5);
  EXPECT_EQ(object->content_type, "audio/x-wav");
  const auto puts = storage_requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].host,
            "legal-1305250541.cos.ap-shanghai.localhost:" + std::to_string(sim().port()));
  EXPECT_EQ(puts[0].header("x-cos-security-token"), credentials.session_token);
  // The text is bounded by "&" on both sides, so it pins the exact list of signed headers: one
  // more or one fewer fails the test. The parameter list is empty because a plain PUT has no
  // query.
  EXPECT_THAT(*puts[0].header("Authorization"),
              HasSubstr("&q-header-list=content-length;content-md5;content-type;host;"
                        "x-cos-security-token&q-url-param-list=&"));
  EXPECT_TRUE(storage_requests("POST").empty());
}

TEST_F(StorageClientTest, LargeFileGoesAsMultipartUploadWithPartsInParallel) {
  const auto path = dir_.path() / "large.wav";
  // Five full parts of 1 MiB and a last one of 123 bytes, so six in all.
  const std::string md5 = write_file(path, 5 * MiB + 123);
  UploadOptions options = small_parts();
  std::mutex stored_mutex;
  std::multiset<std::uint64_t> stored_sizes;  // told by the workers as each part is stored
  options.on_bytes_stored = [&](std::uint64_t bytes) {
    // The callback runs on the workers, several of which may finish a part at once.
    std::lock_guard lock(stored_mutex);
    stored_sizes.insert(bytes);
  };
  StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), options);
  client.upload_file(sim::SIM_BUCKET, key_, path, "audio/x-wav");

  // Parts finish in no fixed order, so sizes are compared as a multiset, which still counts the
  // five equal ones.
  EXPECT_EQ(stored_sizes, (std::multiset<std::uint64_t>{123, MiB, MiB, MiB, MiB, MiB}));
  const auto object = stored(sim(), key_);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, 5 * MiB + 123);
  EXPECT_EQ(object->md5, md5);
  EXPECT_EQ(object->part_count, 6);
  EXPECT_EQ(storage_requests("POST", "?uploads").size(), 1u);
  EXPECT_EQ(storage_requests("PUT", "partNumber=").size(), 6u);
  // A part request names partNumber first in its query, so "?uploadId=" does not match it. Among
  // the POSTs this leaves the call that completes the upload.
  EXPECT_EQ(storage_requests("POST", "?uploadId=").size(), 1u);
  EXPECT_TRUE(storage_requests("DELETE").empty());
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(StorageClientTest, DigestsComputedAheadSupplyEveryContentMd5) {
  std::string content(5 * MiB + 123, '\0');
  // The pattern's period does not divide the part size, so parts start at different points of it:
  // 1 MiB leaves 144 when divided by 253, and the second part starts with byte 144. Digests of two
  // full parts given in the wrong order would thus be noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  const UploadOptions options = small_parts();
  // The first size is below the 1 MiB threshold and uses the digest of the whole content. The
  // second goes as six parts and uses the digests of the parts.
  for (const std::uint64_t size : {std::uint64_t{1000}, std::uint64_t{5 * MiB + 123}}) {
    const std::string_view bytes = std::string_view(content).substr(0, size);
    const auto path = dir_.path() / "written.wav";
    write_file_bytes(path, bytes);
    // The part size has to come from the same size and options the client is given, or the digests
    // would cover other byte ranges than the parts it sends.
    FileDigests digests = digest_bytes(bytes, storage_part_size(size, options));
    const std::string key = this->key("written-" + std::to_string(size) + ".wav");
    StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), options);
    client.upload_file(sim::SIM_BUCKET, key, path, "audio/x-wav", &digests);
    const auto object = stored(sim(), key);
    ASSERT_TRUE(object) << size;
    EXPECT_EQ(object->md5, md5_hex(bytes)) << size;

    // The client sends the digests it is given instead of hashing the file again: a wrong one
    // reaches the service, which refuses it.
    digests.content[0] ^= 1;
    // For the large file the last part's digest is spoiled as well, since there the content digest
    // alone would not accompany a part.
    if (!digests.parts.empty()) digests.parts.back()[0] ^= 1;
    StorageClient again(endpoint(), issue_credentials(sim()), dependencies(), options);
    try {
      // A key of its own, so that the object of the first upload plays no role in the refusal.
      again.upload_file(sim::SIM_BUCKET, key + ".again", path, "audio/x-wav", &digests);
      ADD_FAILURE() << "a wrong digest was not sent for " << size;
    } catch (const StorageError& error) {
      EXPECT_EQ(error.code(), "BadDigest") << size;
    }
  }
}

TEST_F(StorageClientTest, KeyNeedingEncodingIsSignedDecodedAndSentEncoded) {
  const auto path = dir_.path() / "odd.wav";
  const std::string md5 = write_file(path, 1000);
  // The call needs "this->" because the new variable hides the method of the same name, even
  // within its own initialiser.
  const std::string key = this->key("法 律+(1)'=&.wav");
  StorageClient client(endpoint(), issue_credentials(sim()), dependencies());
  client.upload_file(sim::SIM_BUCKET, key, path, "audio/x-wav");
  const auto object = stored(sim(), key);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->md5, md5);
  const auto puts = storage_requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  // A space must go as %20 and a plus as %2B, since a bare plus can be read as a space. Finding
  // the object under the plain key above shows that the simulator decoded the path to the original
  // name.
  EXPECT_THAT(puts[0].target, HasSubstr("/%E6%B3%95%20%E5%BE%8B%2B%281%29%27%3D%26.wav"));
}

TEST_F(StorageClientTest, PartFailingOnceSucceedsOnRetry) {
  struct Case {
    std::string_view name;
    sim::Fault fault;
    std::chrono::milliseconds timeout;
  };
  sim::Fault unavailable;
  unavailable.status = 503;
  sim::Fault reset;
  reset.drop = true;
  // Held unanswered until the client has given it up, then closed without an answer: a client
  // that waits for it never uploads.
  sim::Fault stalled;
  // Only marks the case as one that holds; each round puts its own key in place of this name.
  stalled.hold = "stalled";
  stalled.drop = true;
  const Case cases[] = {
      {"HTTP 503", unavailable, 30s},
      {"connection reset", reset, 30s},
      {"time-out", stalled, 300ms},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = this->key("retry" + std::to_string(++round) + ".wav");
    sim::Fault fault = c.fault;
    fault.path = "/" + key;
    fault.host_prefix = sim::SIM_BUCKET;
    // The trailing "&" keeps the fault to part 2: without it, part 20 would match as well.
    fault.target_contains = "partNumber=2&";
    fault.times = 1;
    if (fault.hold) fault.hold = key;  // a name of this round's own
    sim().add_fault(fault);
    sleeps_.clear();

    const auto path = dir_.path() / ("retry" + std::to_string(round));
    const std::string md5 = write_file(path, 3 * MiB, round);
    UploadOptions options = small_parts();
    // Only the stalled case gets the short limit, so its wait ends after 300 ms. The other cases
    // keep 30 s, so that a slow machine does not add a time-out to the failure under test.
    options.request_timeout = c.timeout;
    std::atomic<std::uint64_t> stored_bytes{0};  // a part sent twice is counted once
    options.on_bytes_stored = [&](std::uint64_t bytes) { stored_bytes += bytes; };
    StorageDependencies deps = dependencies();
    if (fault.hold) {
      // The client waits before its retry once it has given the held part up: the held request
      // then goes, so that no connection stays taken by it (wine's WinHTTP may wait for one
      // before it sends the retry).
      deps.sleep = [record = deps.sleep, this,
                    hold = *fault.hold](std::chrono::milliseconds pause) {
        // This is the fixture's recording function, copied before deps.sleep is replaced, so the
        // call does not come back to this lambda. The pause is therefore still noted, and the
        // check of sleeps_ below holds here too.
        record(pause);
        sim().release_hold(hold);
      };
    }
    StorageClient client(endpoint(), issue_credentials(sim()), deps, options);
    client.upload_file(sim::SIM_BUCKET, key, path, "audio/x-wav");
    EXPECT_EQ(stored_bytes, 3 * MiB);

    const auto object = stored(sim(), key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->md5, md5);
    // Exactly one pause means exactly one retry, and that the other two parts went through at the
    // first attempt.
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{500ms});
  }
}

// The answer to a PUT comes a byte at a time, each well within the 1 s time-out: below the
// minimum rate it is cut off (and tried once more), above it the upload goes through.
TEST_F(StorageClientTest, AnswerTricklingBelowTheMinimumRateIsCutOffAndTriedOnceMore) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds gap;  // between the answer's bytes
    bool cut;
  };
  const Case cases[] = {
      {"10 bytes a second", 100ms, true},
      {"200 bytes a second", 5ms, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each round because upload_error and the fault's path both use it.
    key_ = key("trickle" + std::to_string(++round) + ".wav");
    sim::Fault trickle;
    trickle.path = "/" + key_;
    trickle.host_prefix = sim::SIM_BUCKET;
    // At 5 ms a byte the 300 bytes take about 1.5 s, longer than the 1 s window of the minimum
    // rate, so the accepted case is really measured. At 100 ms a byte they would take 30 s, far
    // past the point where the client gives up.
    trickle.body = std::string(300, ' ');
    trickle.trickle = c.gap;
    sim().add_fault(trickle);
    sleeps_.clear();

    const auto path = dir_.path() / ("trickle" + std::to_string(round));
    write_file(path, 1000, round);
    UploadOptions options;
    options.request_timeout = 1s;
    // At least 50 bytes a second, measured over 1 s: the gaps of 100 ms give 10 and fail, those of
    // 5 ms give 200 and pass.
    options.minimum_rate = {50, 1s};
    StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), options);
    if (c.cut) {
      const auto error = upload_error(client, path);
      ASSERT_TRUE(error);
      EXPECT_THAT(error->what(), HasSubstr("传输过慢（1 秒内不足 50 字节/秒），已放弃"));
      EXPECT_THAT(error->what(), HasSubstr(sim::SIM_BUCKET));
      // The first request and one more. An answer that is too slow gets fewer attempts than a
      // failing status, which is tried four times in the next test.
      EXPECT_EQ(sim().requests("/" + key_).size(), 2u);
      EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{500ms});
    } else {
      client.upload_file(sim::SIM_BUCKET, key_, path, "audio/x-wav");
      EXPECT_EQ(sim().requests("/" + key_).size(), 1u);
    }
  }
}

TEST_F(StorageClientTest, PartThatKeepsFailingFailsTheUploadAndAbortsIt) {
  sim::Fault fault;
  fault.path = "/" + key_;
  fault.target_contains = "partNumber=2&";
  fault.status = 500;
  // No count is set, so part 2 fails on every attempt until TearDown clears the fault.
  sim().add_fault(fault);
  const auto path = dir_.path() / "failing.wav";
  write_file(path, 3 * MiB);
  StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), small_parts());
  const std::optional<StorageError> error = upload_error(client, path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->http_status(), 500);
  EXPECT_THAT(error->what(), HasSubstr("upload part 2"));
  // The first attempt and three retries, with a pause before each retry.
  EXPECT_EQ(storage_requests("PUT", "partNumber=2&").size(), 4u);
  EXPECT_EQ(sleeps_.size(), 3u);
  ASSERT_EQ(storage_requests("DELETE").size(), 1u);
  // With a part missing, the client must not ask for the upload to be completed; it sends the
  // abort instead.
  EXPECT_TRUE(storage_requests("POST", "?uploadId=").empty());
  const sim::SimObjectUploads uploads = sim().object_uploads(sim::SIM_BUCKET, key_);
  EXPECT_EQ(uploads.aborted, 1);
  EXPECT_EQ(uploads.in_progress, 0);
  EXPECT_FALSE(stored(sim(), key_));
}

TEST_F(StorageClientTest, FailingAbortLeavesThePartFailureReported) {
  sim::Fault part;
  part.path = "/" + key_;
  part.target_contains = "partNumber=2&";
  part.status = 500;
  sim().add_fault(part);
  sim::Fault abort = part;
  // This would match the completing call as well, but that is never sent because part 2 fails
  // first. Only the abort meets this fault.
  abort.target_contains = "?uploadId=";
  abort.status = 503;
  sim().add_fault(abort);
  const auto path = dir_.path() / "failing.wav";
  write_file(path, 3 * MiB);
  StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), small_parts());
  const std::optional<StorageError> error = upload_error(client, path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->http_status(), 500);
  EXPECT_THAT(error->what(), HasSubstr("upload part 2"));
  // The caller has to learn why the upload failed, so the 503 of the clean-up must not replace or
  // join the 500 of the part.
  EXPECT_THAT(error->what(), Not(HasSubstr("abort")));
  EXPECT_EQ(storage_requests("DELETE").size(), 4u);  // the abort was tried, and retried
  EXPECT_EQ(sim().object_uploads(sim::SIM_BUCKET, key_).aborted, 0);
}

TEST_F(StorageClientTest, InitiateOrCompleteFailingOnceSucceedsOnRetry) {
  struct Case {
    std::string_view name;
    std::string target_contains;
    std::string_view method;
  };
  const Case cases[] = {
      {"initiate", "?uploads", "POST"},
      {"complete", "?uploadId=", "POST"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = this->key("again" + std::to_string(++round) + ".wav");
    sim::Fault fault;
    fault.path = "/" + key;
    fault.target_contains = c.target_contains;
    fault.status = 503;
    fault.times = 1;
    sim().add_fault(fault);
    // storage_requests looks at all keys of the test. Without this, the one completing call of the
    // first round would be added to the two of the second, and the count below would be three.
    sim().clear_requests();
    sleeps_.clear();

    const auto path = dir_.path() / ("again" + std::to_string(round));
    const std::string md5 = write_file(path, 2 * MiB + 7, round);
    StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), small_parts());
    client.upload_file(sim::SIM_BUCKET, key, path, "audio/x-wav");

    const auto object = stored(sim(), key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->md5, md5);
    EXPECT_EQ(storage_requests(c.method, c.target_contains).size(), 2u);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{500ms});
    // A call that succeeds on retry must leave the upload alone: an abort here would mean the
    // client had given up in between.
    EXPECT_TRUE(storage_requests("DELETE").empty());
  }
}

TEST_F(StorageClientTest, PartsInFlightStayWithinTheLimit) {
  struct Case {
    std::string_view name;
    int limit;
  };
  const Case cases[] = {
      {"default limit of five", UploadOptions{}.max_parts_in_flight},
      {"a higher limit is seen", 8},  // the count sees more than five when there are
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = this->key("many" + std::to_string(++round) + ".wav");
    // Every part waits at the simulator until as many as the limit wait there at once.
    sim::Fault held;
    held.path = "/" + key;
    held.target_contains = "partNumber=";
    held.hold = key;
    sim().add_fault(held);

    const auto path = dir_.path() / ("many" + std::to_string(round));
    // Thirteen parts, more than either limit, so there are always further parts the client could
    // wrongly start while the first ones are held.
    const std::string md5 = write_file(path, 12 * MiB + 1, round);
    UploadOptions options = small_parts();
    options.max_parts_in_flight = c.limit;
    StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), options);
    // upload_file blocks while its parts are held, so it runs beside the test. The exception is
    // caught inside the thread because one leaving it would end the whole process.
    std::thread upload([&] {
      try {
        client.upload_file(sim::SIM_BUCKET, key, path, "audio/x-wav");
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    });
    // Not an ASSERT: returning here would destroy a thread that has not been joined, which ends
    // the process. The release below also runs after a failed wait, so that the upload can finish
    // and be joined.
    EXPECT_TRUE(sim().wait_until_held(key, static_cast<std::size_t>(c.limit)));
    sim().release_hold(key);
    upload.join();

    ASSERT_EQ(stored(sim(), key)->md5, md5);
    const std::vector<int> peaks = sim().object_uploads(sim::SIM_BUCKET, key).peak_parts_in_flight;
    ASSERT_EQ(peaks.size(), 1u);
    // The wait above shows that the limit is reached, and the peak shows that it is not exceeded.
    EXPECT_EQ(peaks.front(), c.limit);
  }
}

// Sends requests straight through StorageConnection, because the client itself would supply a
// correct digest. The second half then turns the header off through the client's own option.
TEST_F(StorageClientTest, BodyWithoutTheRightContentMd5IsRefused) {
  const auto path = dir_.path() / "digest.wav";
  write_file(path, 2 * MiB + 1);
  const StorageCredentials credentials = issue_credentials(sim());
  StorageDependencies deps = dependencies();
  deps.now = [] { return std::int64_t{std::time(nullptr)}; };
  const StorageEndpoint where = endpoint();
  const UploadOptions options = small_parts();
  StorageConnection connection(where, credentials, deps, options);
  const ObjectRef object{sim::SIM_BUCKET, key_};
  // The part cases need an upload that really exists, or they could be refused for their ID
  // instead of their digest.
  const std::string upload_id = initiate_multipart_upload(connection, object, "audio/x-wav");

  // The digest of the body sent below, in its proper form of 24 base64 characters for 16 bytes.
  // Cut to 20 characters it decodes to only 15 bytes, so it is malformed. The digest of "hellO"
  // has the right form but belongs to another body, hence the different code.
  const std::string right = base64_encode(md5("hello"));
  struct Case {
    std::string_view name;
    bool part;
    std::string content_md5;
    std::string code;
  };
  const Case cases[] = {
      {"object without", false, "", "InvalidRequest"},
      {"object with another body's", false, base64_encode(md5("hellO")), "BadDigest"},
      {"object with a malformed one", false, right.substr(0, 20), "InvalidDigest"},
      {"part without", true, "", "InvalidRequest"},
      {"part with another body's", true, base64_encode(md5("hellO")), "BadDigest"},
      {"part with the hex digest", true, md5_hex("hello"), "InvalidDigest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageConnection::Call call;
    call.operation = "probe";
    call.method = "PUT";
    call.object = object;
    if (c.part) call.query = {{"partNumber", "1"}, {"uploadId", upload_id}};
    call.content_type = "audio/x-wav";
    call.content_md5 = c.content_md5;
    call.body = "hello";
    try {
      connection.send(call);
      FAIL() << "the body was accepted";
    } catch (const StorageError& error) {
      EXPECT_EQ(error.http_status(), 400);
      EXPECT_EQ(error.code(), c.code);
    }
  }
  EXPECT_FALSE(stored(sim(), key_));

  // The client's own option to leave the header out fails both ways of uploading.
  for (const std::uint64_t size : {std::uint64_t{1000}, 2 * MiB + 1}) {
    UploadOptions without = small_parts();
    without.send_content_md5 = false;
    StorageClient client(endpoint(), credentials, dependencies(), without);
    // 1000 bytes go in one PUT and 2 MiB + 1 byte in parts, so the missing header is refused on
    // both paths.
    write_file(path, size);
    const std::optional<StorageError> error = upload_error(client, path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "InvalidRequest") << size;
  }
}

TEST_F(StorageClientTest, CompleteAnsweredWithErrorBodyUnderStatus200FailsAndAborts) {
  sim::Fault fault;
  fault.path = "/" + key_;
  fault.target_contains = "?uploadId=";
  // The status alone says success, so the client must read the body to find the failure. Looking
  // only at the status would report a stored object that does not exist.
  fault.status = 200;
  fault.body =
      "<?xml version='1.0' encoding='utf-8' ?>\n<Error><Code>InternalError</Code>"
      "<Message>We encountered an internal error.</Message></Error>";
  // The completing call uses up the fault, so the abort, whose target matches too, goes through to
  // the simulator.
  fault.times = 1;
  sim().add_fault(fault);
  const auto path = dir_.path() / "merge.wav";
  write_file(path, 2 * MiB + 1);
  StorageClient client(endpoint(), issue_credentials(sim()), dependencies(), small_parts());
  const std::optional<StorageError> error = upload_error(client, path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->http_status(), 200);
  EXPECT_EQ(error->code(), "InternalError");
  EXPECT_EQ(error->service_message(), "We encountered an internal error.");
  EXPECT_EQ(storage_requests("DELETE").size(), 1u);
}

TEST_F(StorageClientTest, RefusalCarriesTheServiceCodeAndNeverTheCredentials) {
  const auto path = dir_.path() / "refused.wav";
  write_file(path, 1000);
  const StorageCredentials good = issue_credentials(sim());
  // Valid credentials that are registered for a different bucket: the signature is right, and the
  // refusal comes from the permission check.
  const StorageCredentials other_bucket = issue_credentials(sim(), sim::SIM_CONTRACT_BUCKET);
  struct Case {
    std::string_view name;
    StorageCredentials credentials;
    std::string code;
  };
  const Case cases[] = {
      {"wrong secret key",
       {good.secret_id, "wrongsecretkey", good.session_token},
       "SignatureDoesNotMatch"},
      {"wrong session token",
       {good.secret_id, good.secret_key, "wrongsessiontoken"},
       "InvalidAccessKeyId"},
      {"unknown secret id",
       {"AKIDunknown", good.secret_key, good.session_token},
       "InvalidAccessKeyId"},
      {"credentials of another bucket", other_bucket, "AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share key_, so without this the count of PUTs would grow from case to case.
    sim().clear_requests();
    StorageClient client(endpoint(), c.credentials, dependencies());
    const std::optional<StorageError> error = upload_error(client, path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->http_status(), 403);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_THAT(error->what(), HasSubstr("COS put object failed (HTTP 403 " + c.code + "): "));
    // Checks the values this case really sent, the wrong ones included, since these are what the
    // client could leak into its message.
    for (const std::string& secret :
         {c.credentials.secret_id, c.credentials.secret_key, c.credentials.session_token}) {
      EXPECT_THAT(error->what(), Not(HasSubstr(secret)));
    }
    EXPECT_EQ(storage_requests("PUT").size(), 1u);  // a refusal is not retried
  }
}

// Secrets made of stars are the hard case for masking with "***". One star and two stars must each
// become exactly three: "m*a**s" turns into "m***a***s". Replacing the shorter secret first would
// make six out of "**", and going over the result again would replace the mask itself.
TEST_F(StorageClientTest, FailureTextLosesSecretsMadeOfItsOwnReplacement) {
  sim::Fault fault;
  fault.path = "/" + key_;
  fault.status = 400;
  fault.body = "<Error><Code>Bad**Code</Code><Message>m*a**s</Message></Error>";
  sim().add_fault(fault);
  const auto path = dir_.path() / "stars.wav";
  write_file(path, 10);
  StorageClient client(endpoint(), {"AKIDstars", "*", "**"}, dependencies());
  const std::optional<StorageError> error = upload_error(client, path);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "COS put object failed (HTTP 400 Bad***Code): m***a***s");
  EXPECT_EQ(error->code(), "Bad***Code");
}

// Needs no simulator, because the constructor itself rejects the endpoint before any request is
// made.
TEST(StorageEndpointScheme, PlainHttpOnlyForALoopbackDomain) {
  struct Case {
    std::string scheme, domain;
    bool accepted;
  };
  // Plain HTTP is accepted for localhost in any case of letters and for names ending in
  // ".localhost", with or without a port. A name that merely starts or ends with those letters is
  // refused, and so is the loopback address in digits.
  const Case cases[] = {
      {"https", "myqcloud.com", true},      {"http", "localhost:8780", true},
      {"http", "LOCALHOST", true},          {"http", "storage.localhost:9000", true},
      {"http", "myqcloud.com", false},      {"http", "localhost.example.com", false},
      {"http", "notlocalhost:8780", false}, {"http", "127.0.0.1:8780", false},
      {"ftp", "localhost", false},          {"", "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.domain);
    const StorageEndpoint endpoint{c.scheme, c.domain, "ap-shanghai"};
    if (c.accepted) {
      EXPECT_NO_THROW(StorageClient(endpoint, {"AKID", "key", "token"}));
    } else {
      EXPECT_THROW(StorageClient(endpoint, {"AKID", "key", "token"}), std::invalid_argument);
    }
  }
}

TEST_F(StorageClientTest, ExpiredSignatureWindowIsRefused) {
  const auto path = dir_.path() / "late.wav";
  write_file(path, 10);
  StorageDependencies deps = dependencies();
  // The client signs as if it were two hours ago, so the signature has run out by the simulator's
  // clock. The credentials are dated by the real clock and still valid, so the refusal is due to
  // the signature alone.
  deps.now = [] { return std::int64_t{std::time(nullptr)} - 7200; };
  StorageClient client(endpoint(), issue_credentials(sim()), deps);
  const std::optional<StorageError> error = upload_error(client, path);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "AccessDenied");
  // Credentials of another bucket give the same code, so the message is what tells the two
  // refusals apart.
  EXPECT_EQ(error->service_message(), "Request has expired");
}

// The Windows client given a CA file checks a new origin's chain on a probe connection of its own
// before its first request there (src/platform/win/winhttp_client.cpp).
#ifdef _WIN32
constexpr int ORIGIN_PROBE_CONNECTIONS = 1;
#else
constexpr int ORIGIN_PROBE_CONNECTIONS = 0;
#endif

// wine 8's WinHTTP reports a handshake cut short as a secure channel error (12157), as it does a
// garbled one, where Windows reports ERROR_WINHTTP_CONNECTION_ERROR. True when this client then
// fails a cut handshake as a TLS refusal, which is never retried.
bool cut_handshake_reads_as_tls(const std::string& ca_file) {
  // The first argument is the port connections are passed on to. None is needed here, because the
  // front cuts far more connections than this one request opens.
  test::FlakyProxy front(0, {.cut_connections = 100, .cut = test::FlakyProxy::Cut::kReset});
  HttpRequest request;
  request.url = "https://localhost:" + std::to_string(front.port()) + "/";
  request.timeout = 10s;
  try {
    make_http_client({.ca_file = ca_file})->perform(request);
  } catch (const TransportError& error) {
    // A failure of another kind counts as a plain connection error, which the client may retry.
    return error.kind() == TransportError::Kind::kTls;
  }
  return false;
}

TEST(StorageClientOverTls, RetriesAHandshakeCutShortButNeverAnUntrustedCertificate) {
  auto started = test::start_controlled_sim(/*tls=*/true);
  if (!started) GTEST_SKIP() << test::SIM_PROCESS_MISSING;
  test::SimControl& tls_sim = started->control;
  const std::string trusted_ca = tls_sim.client_options().ca_file;
  // Found out once, before the cases, as it depends on the platform and not on the case.
  const bool cut_reads_as_tls = cut_handshake_reads_as_tls(trusted_ca);
  const std::string tag = random_tag();
  TempDir dir;
  using Cut = test::FlakyProxy::Cut;
  // One way for a handshake to go, with the expected result, pauses and connections. The
  // connection count leaves out the extra one Windows makes, which is added at the check.
  struct Case {
    std::string_view name;
    test::FlakyProxy::Options front;
    std::string trusted;
    bool uploads;
    std::vector<std::chrono::milliseconds> sleeps;
    int connections;
  };
  const Case cases[] = {
      {"clean handshake", {.cut_connections = 0}, trusted_ca, true, {}, 1},
      {"handshake reset once",
       {.cut_connections = 1, .cut = Cut::kReset},
       trusted_ca,
       true,
       {500ms},
       2},
      {"handshake closed twice",
       {.cut_connections = 2, .cut = Cut::kClose},
       trusted_ca,
       true,
       {500ms, 1000ms},
       3},
      {"certificate from another authority",
       {.cut_connections = 0},
       started->other_ca_file,
       false,
       {},
       1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Where a cut handshake looks like a TLS refusal the client does not retry it, so the cases
    // that expect a retry cannot hold. The clean handshake and the untrusted certificate are still
    // tested.
    if (c.front.cut_connections > 0 && cut_reads_as_tls) {
      std::cout << "[  SKIPPED ] case \"" << c.name
                << "\": this WinHTTP reports a handshake cut short as a TLS failure (wine)\n";
      continue;
    }
    test::FlakyProxy front(tls_sim.port(), c.front);
    const std::string key = FOLDER + "/" + tag + "/tls" + std::to_string(round) + ".wav";
    const auto path = dir.path() / ("tls" + std::to_string(round));
    // Small enough for a single PUT, so one attempt is one request and the connections at the
    // front count the attempts.
    const std::string md5 = write_file(path, 64 * 1024, round);

    std::vector<std::chrono::milliseconds> sleeps;
    StorageDependencies deps;
    // The trusted authority differs by case: with the other CA file the client meets a certificate
    // it cannot verify.
    deps.make_client = [trusted = c.trusted] { return make_http_client({.ca_file = trusted}); };
    deps.sleep = [&sleeps](std::chrono::milliseconds delay) { sleeps.push_back(delay); };
    StorageClient client({"https", "localhost:" + std::to_string(front.port()), "ap-shanghai"},
                         issue_credentials(tls_sim), deps);
    try {
      client.upload_file(sim::SIM_BUCKET, key, path, "audio/x-wav");
      EXPECT_TRUE(c.uploads);
      const auto object = stored(tls_sim, key);
      ASSERT_TRUE(object);
      EXPECT_EQ(object->md5, md5);
    } catch (const StorageError& error) {
      EXPECT_FALSE(c.uploads) << error.what();
      // Status 0 shows that the failure came before any HTTP answer, in the handshake.
      EXPECT_EQ(error.http_status(), 0);
      EXPECT_FALSE(stored(tls_sim, key));
    }
    EXPECT_EQ(sleeps, c.sleeps);
    // Two cut handshakes and a good one make three connections, or four on Windows with the probe.
    // The untrusted certificate ends on the first connection on either platform, as on Windows the
    // probe itself is refused, so nothing is added there.
    EXPECT_EQ(front.accepted(), c.connections + (c.uploads ? ORIGIN_PROBE_CONNECTIONS : 0));
  }
}

}  // namespace
}  // namespace norta
