// The download report: the entry, the queue and its worker, and the signed POST as
// the vendor simulator receives it.
#include <gtest/gtest.h>

// The report library links JsonCpp without handing its include folder on.
#include <jsoncpp/json/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/upgrade_report.h"
#include "common/hardware_info.h"
#include "common/launch_records.h"
#include "common/md5.h"
#include "common/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "webservice/soap_server_mgr.h"

namespace kttest {
namespace {

const std::string kReportPath = "/report/KTUpgradePackageDownloadLog";

// --- The vendor's side: the private key and the simulator -------------------------

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

std::string Decimal(const BIGNUM* n) {
  char* text = BN_bn2dec(n);
  std::string value = text != nullptr ? text : "";
  OPENSSL_free(text);
  return value;
}

// The report key pair of the tests (report_key.pem); the client gets its public half
// through live.conf.
class ReportKey {
 public:
  // Reads report_key.pem and takes its modulus n, public exponent e and private exponent d. If the
  // PEM does not parse, it returns early and leaves all three null, so Loaded() is false and the
  // fixtures' SetUp assertions stop the test.
  ReportKey() {
    const std::string pem = ReadFile(std::string(KT_TESTS_DIR) + "/report_key.pem");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (key == nullptr) return;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* d = nullptr;
    // Each successful EVP_PKEY_get_bn_param allocates a new BIGNUM that the caller owns. If a
    // parameter is absent, its pointer stays null and Loaded() reports false.
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    // Ownership moves into the Bn holders here, so all three are freed with BN_free when the key
    // object goes.
    n_.reset(n);
    e_.reset(e);
    d_.reset(d);
  }
  // All three are needed: e and n for WritePublicHalf, and d and n for Decrypt.
  bool Loaded() const { return n_ && e_ && d_; }
  // The public half as the report key of the live.conf at `path`.
  void WritePublicHalf(const std::string& path) const {
    // The values are written as decimal numbers under the [CIPHER OPTION] section. CLiveConf(dir)
    // then reads this file from the same folder.
    WriteFile(path, "[CIPHER OPTION]\nREPORT RSA EXPONENT=" + Decimal(e_.get()) +
                        "\nREPORT RSA MODULUS=" + Decimal(n_.get()) + "\n");
  }

  // Every tab-separated hexadecimal unit raised to d mod n, the units' bytes joined.
  std::string Decrypt(const std::string& cipher) const {
    // One BN_CTX is reused for every unit of the cipher text.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    std::string plain;
    std::istringstream units(cipher);
    // Splitting on tabs: an empty cipher yields no units and an empty result, and a trailing tab
    // adds no extra unit.
    for (std::string unit; std::getline(units, unit, '\t');) {
      BIGNUM* c = nullptr;
      // BN_hex2bn returns how many hex digits it consumed. A unit such as "12zz" consumes 2 of its
      // 4 characters and is rejected. The partly built number is freed and a marker naming the
      // unit is returned in place of a plaintext.
      if (BN_hex2bn(&c, unit.c_str()) != static_cast<int>(unit.size())) {
        BN_free(c);
        return "<not a hexadecimal unit: " + unit + ">";
      }
      Bn cipherUnit(c, BN_free);
      Bn m(BN_new(), BN_free);
      // Plain RSA: m = c^d mod n, with no padding to strip.
      BN_mod_exp(m.get(), cipherUnit.get(), d_.get(), n_.get(), context.get());
      // BN_num_bytes gives the minimal big-endian length. For example, m = 0x00616263 becomes the
      // three bytes "abc", so leading zero bytes of a unit never appear in the result.
      std::string bytes(static_cast<size_t>(BN_num_bytes(m.get())), '\0');
      BN_bn2bin(m.get(), reinterpret_cast<unsigned char*>(bytes.data()));
      // The units' bytes are appended in cipher order with no separator.
      plain += bytes;
    }
    return plain;
  }

 private:
  Bn n_{nullptr, BN_free};
  Bn e_{nullptr, BN_free};
  Bn d_{nullptr, BN_free};
};

// A parse failure adds a non-fatal test failure that shows the parser's errors and the offending
// text. The value is still returned, so the caller goes on.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) ADD_FAILURE() << errors << "\n" << text;
  return value;
}

// One simulator: answers the basic service and receives reports.
class Simulator {
 public:
  // The scenario file tells the SOAP simulator how to answer. Port 0 leaves the choice of port to
  // the server, and Port() reports the one it got. Every request it receives is appended to
  // record.jsonl, which Reports() reads back.
  bool Start(const std::string& scenario) {
    WriteFile(dir_.File("scenario.json"), scenario);
    return server_.Start(kPython,
                         {KT_SOAP_SERVER, "--port", "0", "--scenario", dir_.File("scenario.json"),
                          "--record", dir_.File("record.jsonl")});
  }
  int Port() const { return server_.Port(); }
  std::string Host() const { return StrFormat("127.0.0.1:%d", Port()); }
  std::string Url(const std::string& path) const { return "http://" + Host() + path; }
  // The recorded reports (requests below /report/), oldest first.
  std::vector<Json::Value> Reports() const {
    std::vector<Json::Value> reports;
    std::istringstream in(ReadFile(dir_.File("record.jsonl")));
    // Each non-empty line of the record file is one JSON object describing one request.
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json::Value record = ParseJson(line);
      // rfind with position 0 is a prefix test: "/report/x" is kept, while "/reports" or
      // "/help/report/" are dropped.
      if (record["path"].asString().rfind("/report/", 0) == 0) reports.push_back(record);
    }
    return reports;
  }

 private:
  TempDir dir_;
  AnnouncedServer server_;
};

// Gives CSoapServerMgr exactly the listed hosts. No valid server is remembered, because
// ReadValidServer answers empty and SaveValidServer keeps nothing.
class FixedServers : public ISoapServerConf {
 public:
  explicit FixedServers(std::vector<std::string> servers) : servers_(std::move(servers)) {}
  void GetServerList(std::vector<std::string>& servers) override { servers = servers_; }
  std::string ReadValidServer() override { return ""; }
  bool SaveValidServer(const std::string&) override { return true; }

 private:
  std::vector<std::string> servers_;
};

// Counts non-overlapping matches: searching "aaaa" for "aa" finds positions 0 and 2, giving 2.
size_t Count(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size()))
    ++count;
  return count;
}

// A complete sample entry whose only varying field is the file name; the tests override single
// fields where they need to.
ClientUpgradeLog Entry(const std::string& filename) {
  ClientUpgradeLog entry;
  entry.username = "alice";
  entry.platform = "64";
  entry.hardwarecode = "0123456789abcdef0123456789abcdef";
  entry.productid = 7;
  entry.versionfrom = "2.1.0";
  entry.versionto = "2.2.0";
  entry.filename = filename;
  return entry;
}

// --- The entry ---------------------------------------------------------------------

TEST(ReportVersionTest, FourOrMorePiecesLoseTheLastOne) {
  // Four or more dot-separated pieces drop the last piece, even an empty one. For example,
  // "2.1.0." has pieces 2, 1, 0 and "" and gives "2.1.0". "..." has four empty pieces and gives
  // "..".
  const struct {
    const char* version;
    const char* normalised;
  } cases[] = {
      {"2.1.0.5", "2.1.0"}, {"1.2.3.4.5", "1.2.3.4"},
      {"2.1.0", "2.1.0"},   {"2.1", "2.1"},
      {"7", "7"},           {"", ""},
      {"a.b.c.d", "a.b.c"}, {"1..2.3", "1..2"},
      {"2.1.0.", "2.1.0"},  {"...", ".."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeReportVersion(c.version), c.normalised) << c.version;
}

// --- The body and the signature ------------------------------------------------------

TEST(ReportBodyTest, StyledArrayOfStringValuesInQueueOrder) {
  ClientUpgradeLog second = Entry("b.exe");
  // A negative product id checks that the integer is still written as the string "-3".
  second.productid = -3;
  const std::string body = UpgradeReportBody({Entry("a.exe"), second});
  // The styled writer's layout, keys in its (sorted) order, every value a string.
  EXPECT_EQ(body.substr(0, body.find("},")),
            "[\n"
            "   {\n"
            "      \"filename\" : \"a.exe\",\n"
            "      \"hardwarecode\" : \"0123456789abcdef0123456789abcdef\",\n"
            "      \"platform\" : \"64\",\n"
            "      \"productid\" : \"7\",\n"
            "      \"username\" : \"alice\",\n"
            "      \"versionfrom\" : \"2.1.0\",\n"
            "      \"versionto\" : \"2.2.0\"\n"
            "   ");
  Json::Value parsed = ParseJson(body);
  ASSERT_TRUE(parsed.isArray());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["filename"].asString(), "a.exe");
  EXPECT_EQ(parsed[1]["filename"].asString(), "b.exe");
  EXPECT_TRUE(parsed[1]["productid"].isString());
  EXPECT_EQ(parsed[1]["productid"].asString(), "-3");
  // An empty queue still gives a styled JSON array with its trailing newline.
  EXPECT_EQ(UpgradeReportBody({}), "[]\n");
}

// Names travel as UTF-8 text, not as \u escapes; the rest of the layout is unchanged.
TEST(ReportBodyTest, ChineseNamesGoOutAsUtf8Text) {
  ClientUpgradeLog entry = Entry("卡托工作室3.3.run");
  entry.username = "张三";
  const std::string body = UpgradeReportBody({entry});
  EXPECT_EQ(body,
            "[\n"
            "   {\n"
            "      \"filename\" : \"卡托工作室3.3.run\",\n"
            "      \"hardwarecode\" : \"0123456789abcdef0123456789abcdef\",\n"
            "      \"platform\" : \"64\",\n"
            "      \"productid\" : \"7\",\n"
            "      \"username\" : \"张三\",\n"
            "      \"versionfrom\" : \"2.1.0\",\n"
            "      \"versionto\" : \"2.2.0\"\n"
            "   }\n"
            "]\n");
  EXPECT_EQ(body.find("\\u"), std::string::npos);
  Json::Value parsed = ParseJson(body);
  EXPECT_EQ(parsed[0]["username"].asString(), "张三");
}

TEST(ReportAddressTest, PlainAddressGetsTheScheme) {
  EXPECT_EQ(UpgradeReportAddress("log.example.com/report"), "http://log.example.com/report");
  EXPECT_EQ(UpgradeReportAddress("http://log.example.com/report"), "http://log.example.com/report");
  EXPECT_EQ(UpgradeReportAddress("https://log.example.com/report"), "https://log.example.com/report");
}

class ReportSignatureTest : public ::testing::Test {
 protected:
  // The public half goes into this test's own folder, so CLiveConf(dir_.Path()) signs with the key
  // that Decrypt can undo.
  void SetUp() override {
    ASSERT_TRUE(key_.Loaded());
    key_.WritePublicHalf(dir_.File("live.conf"));
  }
  ReportKey key_;
  TempDir dir_;
};

TEST_F(ReportSignatureTest, CoversAddressAndBody) {
  const std::string body = UpgradeReportBody({Entry("a.exe")});
  std::string first;
  std::string second;
  ASSERT_TRUE(SignUpgradeReport("http://a.example/log", body, CLiveConf(dir_.Path()), first));
  ASSERT_TRUE(SignUpgradeReport("http://b.example/log", body, CLiveConf(dir_.Path()), second));
  // The same body signed for two addresses must give different signatures, because the address is
  // part of what is signed.
  EXPECT_NE(first, second);
  // The signed text is the address immediately followed by the body, with no separator, hashed
  // with MD5.
  EXPECT_EQ(key_.Decrypt(first), MD5OfText("http://a.example/log" + body));
  EXPECT_EQ(key_.Decrypt(second), MD5OfText("http://b.example/log" + body));
}

TEST_F(ReportSignatureTest, UnusableKeyGivesNoSignature) {
  // The file is rewritten without an exponent, so no usable key exists and signing must report
  // failure.
  WriteFile(dir_.File("live.conf"), "[CIPHER OPTION]\nREPORT RSA MODULUS=12345\n");
  std::string signature;
  EXPECT_FALSE(
      SignUpgradeReport("http://a.example/log", "[]\n", CLiveConf(dir_.Path()), signature));
}

// --- The queue and its worker --------------------------------------------------------

// A commit that records every batch and can hold the worker inside a commit until
// released. Shared with the worker, so it may outlive the test's service object.
struct GatedCommit {
  // Guards every field below. The condition variable wakes both WaitInside, when inside becomes
  // true, and the blocked commit, when holding becomes false.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> batches;  // file names per batch
  bool holding = false;
  bool inside = false;

  static CRecordLogService<ClientUpgradeLog>::Commit Make(
      const std::shared_ptr<GatedCommit>& gate) {
    // The lambda holds its own copy of the shared_ptr, so the gate stays alive for as long as any
    // worker keeps the commit. The response argument is left untouched.
    return [gate](const std::vector<ClientUpgradeLog>& entries, std::string&) {
      std::unique_lock<std::mutex> lock(gate->mutex);
      std::vector<std::string> names;
      for (const ClientUpgradeLog& entry : entries) names.push_back(entry.filename);
      gate->batches.push_back(names);
      // Set before notifying, so a WaitInside that wakes sees true. It stays true until the commit
      // is let go.
      gate->inside = true;
      gate->changed.notify_all();
      // Waiting releases the mutex so that Hold, Release and the test's polling can run. When
      // nothing is held, the call returns at once.
      gate->changed.wait(lock, [&] { return !gate->holding; });
      gate->inside = false;
      return 1;
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> guard(mutex);
    holding = true;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex);
    holding = false;
    changed.notify_all();
  }
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives up after 30 seconds and then returns false, which the ASSERTs turn into a test
    // failure.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard<std::mutex> guard(mutex);
    // Returns a copy taken under the lock, so the test compares a stable snapshot.
    return batches;
  }
};

using Batches = std::vector<std::vector<std::string>>;

class RecordLogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.SetCommit(GatedCommit::Make(gate_)); }
  // Releasing in TearDown lets a worker still parked in the commit, for example after a failed
  // assertion, finish before the fixture's members are destroyed.
  void TearDown() override { gate_->Release(); }

  // Declared before service_, so it is destroyed after it, and the commit's state outlives the
  // service in any case.
  std::shared_ptr<GatedCommit> gate_ = std::make_shared<GatedCommit>();
  CRecordLogService<ClientUpgradeLog> service_;
};

TEST_F(RecordLogServiceTest, EntriesAddedDuringASendGoOutTogetherNext) {
  gate_->Hold();
  service_.Add(Entry("1"));
  // Entry 1 is now inside the commit and held. Entries 2 and 3 arrive while that first batch is
  // still being sent.
  ASSERT_TRUE(gate_->WaitInside());
  service_.Add(Entry("2"));
  service_.Add(Entry("3"));
  gate_->Release();
  ASSERT_TRUE(service_.WaitUntilIdle(30000));
  EXPECT_EQ(gate_->Batches(), (Batches{{"1"}, {"2", "3"}}));
}

TEST_F(RecordLogServiceTest, WaitIsBoundedWhileABatchIsBeingSent) {
  gate_->Hold();
  service_.Add(Entry("1"));
  ASSERT_TRUE(gate_->WaitInside());
  // The queue is empty now, but the batch is not sent yet.
  EXPECT_FALSE(service_.WaitUntilIdle(200));
  gate_->Release();
  EXPECT_TRUE(service_.WaitUntilIdle(30000));
}

TEST_F(RecordLogServiceTest, WaitReturnsAtOnceWhenNothingIsQueued) {
  // Waiting out this time-out would exceed the test's own time limit.
  EXPECT_TRUE(service_.WaitUntilIdle(600000));
  service_.Add(Entry("1"));
  ASSERT_TRUE(service_.WaitUntilIdle(30000));
  EXPECT_TRUE(service_.WaitUntilIdle(600000));
}

TEST_F(RecordLogServiceTest, IdleWorkerEndsAndTheNextAddStartsAnother) {
  ThreadLog log;
  service_.Add(Entry("1"));
  ASSERT_TRUE(service_.WaitUntilIdle(30000));
  // Polls for up to 3000 × 10 ms = 30 s for the idle worker to end by itself.
  for (int i = 0; i < 3000 && service_.WorkerRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(service_.WorkerRunning());
  service_.Add(Entry("2"));
  ASSERT_TRUE(service_.WaitUntilIdle(30000));
  EXPECT_EQ(service_.WorkersStarted(), 2);
  EXPECT_EQ(gate_->Batches(), (Batches{{"1"}, {"2"}}));
  // Each worker start writes one creation line to the log, so two starts give exactly two lines.
  EXPECT_EQ(Count(log.Text(), "[INFO]: Create 'RecordLogWorker' thread(0x"), 2u) << log.Text();
}

TEST_F(RecordLogServiceTest, ServiceGoneWhileSendingLeavesTheWorkerSafe) {
  gate_->Hold();
  {
    // This service is destroyed while its worker is still blocked inside the commit, kept there by
    // the Hold above.
    CRecordLogService<ClientUpgradeLog> doomed;
    doomed.SetCommit(GatedCommit::Make(gate_));
    doomed.Add(Entry("late"));
    ASSERT_TRUE(gate_->WaitInside());
  }
  // The worker finishes its commit after its service is gone.
  gate_->Release();
  // Polls for up to 30 s until the worker has left the commit. The lock is taken only for each
  // check, so the worker can clear inside.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard<std::mutex> guard(gate_->mutex);
      if (!gate_->inside) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gate_->Batches(), (Batches{{"late"}}));
}

// --- The whole report against the simulator --------------------------------------

class UpgradeReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.Loaded());
    key_.WritePublicHalf(dir_.File("live.conf"));
    UpdateInfo& update = GlobalUpdateInfo();
    update.productId = 7;
    // Four-piece versions normalise to "2.1.0" and "2.2.0", which differ, so a report is due.
    SetFieldText(update.versionFrom, "2.1.0.5");
    SetFieldText(update.versionTo, "2.2.0.7");
    SetFieldText(CreateGlobalAuthInfo().userName, "alice");
    GlobalLaunchArguments().platform = 64;
    // From here on, queued reports are sent with the key read from this test's live.conf.
    InstallUpgradeReportSender(CLiveConf(dir_.Path()));
  }
  void TearDown() override {
    // Removing the commit and emptying the server list keeps later tests from sending anything
    // through the singletons.
    UpgradeReportService::Instance().SetCommit(nullptr);
    CSoapServerMgr::Instance().Init(std::make_unique<FixedServers>(std::vector<std::string>{}));
  }
  // `soap` answers the service calls.
  void UseServiceOf(const Simulator& soap) {
    CSoapServerMgr::Instance().Init(
        std::make_unique<FixedServers>(std::vector<std::string>{soap.Host()}));
  }
  // Checks one received report: headers, body and signature over `address` + body.
  void ExpectSignedReport(const Json::Value& report, const std::string& address) {
    const std::string body = report["body"].asString();
    EXPECT_EQ(report["content_type"].asString(), "application/json;charset=utf-8");
    // The Content-Length header, the byte count the simulator read, and the recorded body must all
    // agree.
    EXPECT_EQ(report["content_length"].asString(), std::to_string(body.size()));
    EXPECT_EQ(report["bytes"].asUInt(), body.size());
    // The signature is checked over exactly the address the client posted to, followed by the body
    // that arrived.
    EXPECT_EQ(key_.Decrypt(report["client_sign_str"].asString()), MD5OfText(address + body))
        << address;
  }

  ReportKey key_;
  TempDir dir_;
};

TEST_F(UpgradeReportTest, ReportReachesTheServerSigned) {
  Simulator sim;
  ASSERT_TRUE(sim.Start(R"({"resources": true})"));
  UseServiceOf(sim);
  ASSERT_TRUE(ReportUpgradeDownload("pkg.exe"));
  ASSERT_TRUE(WaitForUpgradeReports());

  std::vector<Json::Value> reports = sim.Reports();
  ASSERT_EQ(reports.size(), 1u);
  ExpectSignedReport(reports[0], sim.Url(kReportPath));
  ClientUpgradeLog expected;
  expected.username = "alice";
  expected.platform = "64";
  // The hardware code is whatever this machine yields, not the fixed sample used by Entry.
  expected.hardwarecode = CHardwareInfo::Instance().GetHardwareCodes();
  expected.productid = 7;
  expected.versionfrom = "2.1.0";
  expected.versionto = "2.2.0";
  expected.filename = "pkg.exe";
  // The body is compared byte for byte with the library's own rendering of the expected entry.
  EXPECT_EQ(reports[0]["body"].asString(), UpgradeReportBody({expected}));
}

TEST_F(UpgradeReportTest, EqualVersionsAfterNormalisingAreNotReported) {
  Simulator sim;
  ASSERT_TRUE(sim.Start(R"({"resources": true})"));
  UseServiceOf(sim);
  SetFieldText(GlobalUpdateInfo().versionTo, "2.1.0.9");
  EXPECT_FALSE(ReportUpgradeDownload("pkg.exe"));
  // Nothing was queued, so even a zero wait must succeed.
  EXPECT_TRUE(WaitForUpgradeReports(0));
  EXPECT_TRUE(sim.Reports().empty());
}

// The basic service of one simulator publishes the address of another, written in
// each form; only the definition of exactly this name counts.
TEST_F(UpgradeReportTest, PublishedAddressWithOrWithoutScheme) {
  const struct {
    const char* published;  // %d: the receiving simulator's port
    const char* posted;
  } cases[] = {
      {"127.0.0.1:%d/report/plain", "http://127.0.0.1:%d/report/plain"},
      {"http://127.0.0.1:%d/report/full", "http://127.0.0.1:%d/report/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    Simulator receiver;
    ASSERT_TRUE(receiver.Start("{}"));
    const std::string published = StrFormat(c.published, receiver.Port());
    Json::Value resources(Json::arrayValue);
    auto add = [&resources](const std::string& name, const std::string& prefix) {
      Json::Value resource;
      resource["description"] = name;
      resource["resourceName"] = name;
      resource["resourceURIPrefix"] = prefix;
      resources.append(resource);
    };
    // A lowercase spelling of the name must be ignored. Of the two exact matches, the report has
    // to reach the first one's address, because the second points at port 1.
    add("ktupgradepackagedownloadlog", "http://127.0.0.1:1/wrong-case");
    add("KTUpgradePackageDownloadLog", published);
    add("KTUpgradePackageDownloadLog", "http://127.0.0.1:1/second");
    Json::Value scenario;
    scenario["resources"] = resources;
    Simulator soap;
    ASSERT_TRUE(soap.Start(Json::FastWriter().write(scenario)));
    UseServiceOf(soap);

    ASSERT_TRUE(ReportUpgradeDownload("pkg.exe"));
    ASSERT_TRUE(WaitForUpgradeReports());
    std::vector<Json::Value> reports = receiver.Reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string posted = StrFormat(c.posted, receiver.Port());
    // The recorded path is turned back into a full address so it can be compared with the address
    // expected from each published form.
    EXPECT_EQ(receiver.Url(reports[0]["path"].asString()), posted);
    ExpectSignedReport(reports[0], posted);
  }
}

TEST_F(UpgradeReportTest, NoPublishedAddressSendsNothing) {
  Simulator sim;
  // The only resource published is a different one, so no address is found: the send yields 0 and
  // nothing is posted.
  ASSERT_TRUE(sim.Start(R"({"resources": [{"description": "help", "resourceName": "KTHelpCenter",
                             "resourceURIPrefix": "http://127.0.0.1:1/help/"}]})"));
  UseServiceOf(sim);
  std::string response;
  EXPECT_EQ(SendUpgradeReport({Entry("a.exe")}, CLiveConf(dir_.Path()), response), 0);
  EXPECT_TRUE(sim.Reports().empty());

  Simulator failing;
  // A 503 answer to the resource-list request also yields 0.
  ASSERT_TRUE(failing.Start(
      R"({"answers": {"getKTResourceDefinitionList": {"http_status": 503, "body": "busy"}}})"));
  UseServiceOf(failing);
  EXPECT_EQ(SendUpgradeReport({Entry("a.exe")}, CLiveConf(dir_.Path()), response), 0);
}

TEST_F(UpgradeReportTest, SendReturnsTheServersAnswer) {
  Simulator sim;
  ASSERT_TRUE(sim.Start(R"({"resources": true})"));
  UseServiceOf(sim);
  std::string response;
  // Both entries go out in a single POST, and the server's reply body comes back in response.
  EXPECT_EQ(SendUpgradeReport({Entry("a.exe"), Entry("b.exe")}, CLiveConf(dir_.Path()), response),
            1);
  EXPECT_EQ(response, R"({"result":"ok"})");
  std::vector<Json::Value> reports = sim.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(ParseJson(reports[0]["body"].asString()).size(), 2u);
}

}  // namespace
}  // namespace kttest
