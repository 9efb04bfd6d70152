/*
 * Checks gzip unpacking. DepressFileWithGzip turns a .gz file into a plain one, either in place or
 * at another path, and keeps or removes the packed file. InflateGzip unpacks a buffer in memory.
 * On failure both are expected to return false and to log which zlib or stdio step failed. Both
 * also stop once the output goes past a byte limit.
 */
#include "http/gzip.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/log_capture.h"

namespace kttest {
namespace {

struct UnpackCase {
  const char* name;
  bool samePath;  // unpack the file onto itself
  bool deleteSource;
};
// Lets gtest name each parameter by its case name in test names and failures instead of printing
// the struct's raw bytes.
void PrintTo(const UnpackCase& c, std::ostream* os) {
  *os << c.name;
}

class DepressFileWithGzipTest : public testing::TestWithParam<UnpackCase> {
 protected:
  TempDir dir_;
};

TEST_P(DepressFileWithGzipTest, UnpacksToTheDestination) {
  const UnpackCase& c = GetParam();
  const std::string plain = TestBytes(100000, 7);
  const std::string source = dir_.File("file.gz");
  // With samePath the destination is the source itself, for example file.gz unpacked onto file.gz.
  const std::string destination = c.samePath ? source : dir_.File("file");
  WriteFile(source, GzipBytes(plain));

  ASSERT_TRUE(DepressFileWithGzip(source, destination, c.deleteSource));
  EXPECT_EQ(ReadFile(destination), plain);
  // Unpacking in place goes through "<source>.tmp", which is the source from then on.
  const std::string packedCopy = c.samePath ? source + ".tmp" : source;
  // Deleting the source means the packed file, or its .tmp when unpacking in place, is gone;
  // keeping the source leaves it there.
  EXPECT_EQ(platform::FileExists(packedCopy), !c.deleteSource);
}

INSTANTIATE_TEST_SUITE_P(Paths, DepressFileWithGzipTest,
                         testing::Values(UnpackCase{"OtherFileKeepSource", false, false},
                                         UnpackCase{"OtherFileDeleteSource", false, true},
                                         UnpackCase{"InPlaceKeepPacked", true, false},
                                         UnpackCase{"InPlaceDeletePacked", true, true}),
                         [](const testing::TestParamInfo<UnpackCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(DepressFileWithGzipFailureTest, DamagedOrMissingInputFails) {
  TempDir dir;
  std::string packed = GzipBytes(TestBytes(50000, 3));
  struct Case {
    const char* name;
    std::string content;  // empty: the source does not exist
    const char* logged;
  };
  // Truncated keeps only the first half, so the error shows at gzclose. CorruptBody overwrites
  // 3000 bytes after the first 20 and keeps the header readable, so gzread is what fails. Missing
  // never writes the file, so gzopen fails.
  for (const Case& c :
       {Case{"Truncated", packed.substr(0, packed.size() / 2), "[ERROR]: gzclose('"},
        Case{"CorruptBody", packed.substr(0, 20) + std::string(3000, 'x') + packed.substr(3020),
             "[ERROR]: gzread("},
        Case{"Missing", "", "[ERROR]: gzopen('"}}) {
    SCOPED_TRACE(c.name);
    std::string source = dir.File(std::string(c.name) + ".gz");
    if (!c.content.empty()) WriteFile(source, c.content);
    LogCapture log;
    EXPECT_FALSE(DepressFileWithGzip(source, dir.File(c.name), false));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

TEST(DepressFileWithGzipFailureTest, UnwritableDestinationFails) {
  TempDir dir;
  WriteFile(dir.File("a.gz"), GzipBytes("abc"));
  LogCapture log;
  // The folder no/such/folder does not exist in the temp dir, so opening the output for writing
  // fails and is logged with its path.
  EXPECT_FALSE(DepressFileWithGzip(dir.File("a.gz"), dir.File("no/such/folder/a"), false));
  EXPECT_TRUE(log.Contains("[ERROR]: fopen('" + dir.File("no/such/folder/a") + "') failed!"));
}

TEST(InflateGzipTest, UnpacksWholeStreamsOnly) {
  const std::string plain = TestBytes(70000, 5);
  const std::string packed = GzipBytes(plain);
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  for (const Case& c : {Case{"Whole", packed, true}, Case{"Empty file", GzipBytes(""), true},
                        Case{"Truncated", packed.substr(0, packed.size() - 10), false},
                        Case{"NotGzip", plain.substr(0, 1000), false}}) {
    SCOPED_TRACE(c.name);
    // The output starts with a stray byte; the expected results show that InflateGzip replaces the
    // vector's contents rather than appending to them.
    std::vector<unsigned char> out{'x'};
    bool ok =
        InflateGzip(reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size(), out);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      // Only Whole and Empty file succeed, and the empty stream must give zero bytes.
      std::string expected = std::string(c.name) == "Whole" ? plain : "";
      EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    }
  }
}

TEST(InflateGzipTest, ReadsNoByteBeyondTheGivenLength) {
  // The receive buffer is one byte longer than the file; the spare byte is not input.
  const std::string packed = GzipBytes("payload");
  std::vector<unsigned char> buffer(packed.begin(), packed.end());
  buffer.push_back(0);
  std::vector<unsigned char> out;
  // The length passed is the file's, so the trailing zero byte must not be read as more input.
  ASSERT_TRUE(InflateGzip(buffer.data(), packed.size(), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "payload");
}

// Zeros pack about a thousandfold: a small download that unpacks to far more than
// anyone announced.
TEST(GzipLimitTest, UnpackingStopsBeyondTheLimit) {
  TempDir dir;
  const std::string plain(3000000, '\0');
  const std::string packed = GzipBytes(plain);
  struct Case {
    const char* name;
    uint64_t limit;
    bool ok;
  };
  // OneByteShort fails and Exact succeeds, so a limit equal to the unpacked size of 3000000 bytes
  // is allowed.
  for (const Case& c : {Case{"FarBelow", 100000, false}, Case{"OneByteShort", 2999999, false},
                        Case{"Exact", 3000000, true}, Case{"DefaultCap", kDefaultUnpackLimit, true}}) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.File("bomb.gz"), packed);
    LogCapture log;
    EXPECT_EQ(DepressFileWithGzip(dir.File("bomb.gz"), dir.File("bomb"), false, c.limit), c.ok);
    // What was unpacked of a bomb does not stay on the disk.
    EXPECT_EQ(platform::FileExists(dir.File("bomb")), c.ok);
    std::vector<unsigned char> out;
    EXPECT_EQ(InflateGzip(reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), out,
                          c.limit),
              c.ok);
    // A failed unpack leaves the output vector empty, not partly filled.
    EXPECT_EQ(out.size(), c.ok ? plain.size() : 0u);
    if (!c.ok) {
      // The log names the limit in bytes, for example unpacks to more than 100000B for FarBelow.
      EXPECT_TRUE(log.Contains("unpacks to more than " + std::to_string(c.limit) + "B")) << log.Text();
    }
  }
}

}  // namespace
}  // namespace kttest
