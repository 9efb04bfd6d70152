/*
 * Runs the program-file update service end to end against a simulated basic service and a local
 * download server, all through the FileUpdateTest fixture. Each test serves a scenario with Serve,
 * then drives the singleton from CFileUpdateService::GetService through FetchFileList,
 * StartService or the fixture's RunOnce, and ends it with StopService, after which GetService
 * hands out a fresh service. The checks cover which files are selected, the Update.xml written,
 * downloads staged under update/<product version>/<MD5> and installed by the next run, two
 * processes on one folder, list entries that point outside the product folder, signature checks,
 * progress reporting and stopping.
 */
#include "fileupdate/file_update_service.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "common/launch_records.h"
#include "common/md5.h"
#include "tests/fileupdate/update_fixture.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/trust_kit.h"

namespace kttest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Staged copies are named by this digest of their content, so the tests find a staged file as
// update/5.1.0/ plus Md5 of its data.
std::string Md5(const std::string& data) { return MD5OfBuffer(data.data(), data.size()); }

// `text` inside a JSON string.
std::string JsonText(const std::string& text) {
  // Only backslash and double quote get a backslash in front; for example C:\x becomes C:\\x,
  // which is what a JSON string needs in order to carry one backslash.
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// A usable version has exactly four dot-separated numbers; the four rejected forms are three
// parts, five parts, a non-numeric part and the empty text.
TEST(FileUpdateVersionTest, ThreeComponentVersionIsAnOldHost) {
  LogCapture log;
  const std::string before = CFileUpdateService::ProductVersion();
  const int beforeSet = CFileUpdateService::FileSetVersion();
  for (const char* version : {"5.1.0", "5.1.0.7.1", "5.1.x.7", ""}) {
    EXPECT_FALSE(CFileUpdateService::IsNewServiceUsable(version));
    EXPECT_TRUE(log.Contains(std::string("[INFO]: Host app is an old version(") + version +
                             "),use previous patch update service."));
  }
  // A rejected version leaves the product version and file-set number from before untouched.
  EXPECT_EQ(CFileUpdateService::ProductVersion(), before);
  EXPECT_EQ(CFileUpdateService::FileSetVersion(), beforeSet);
  ASSERT_TRUE(CFileUpdateService::IsNewServiceUsable("6.2.10.33"));
  EXPECT_EQ(CFileUpdateService::ProductVersion(), "6.2.10");
  EXPECT_EQ(CFileUpdateService::FileSetVersion(), 33);
}

// ---------------------------------------------------------------- selection

TEST_F(FileUpdateTest, SelectsMissingOlderAndDifferentFiles) {
  // Server side and local side of each case.
  ServerFile("missing.txt", "new file");
  ServerFile("sub/dir/added.dat", "new file below");
  ServerFile("same.txt", "same content");
  LocalFile("same.txt", "same content");
  ServerFile("diff.txt", "server content");
  LocalFile("diff.txt", "local content");
  MakePe(server_ + "newer.exe", "1.5.0.0", "server");
  MakePe(product_ + "newer.exe", "2.0.0.0", "local");
  MakePe(server_ + "older.exe", "1.5.0.0", "server");
  MakePe(product_ + "older.exe", "1.0.0.0", "local");
  ServerFile("tool", "server build of the tool");
  std::filesystem::copy_file(KT_VERSIONED_PROGRAM, product_ + "tool");  // carries 3.1.4.15
  StartDownloads();
  Serve(R"({"program_files": )" +
        FolderSpec(R"("versions": {"newer.exe": "1.5.0.0", "older.exe": "1.5.0.0", "tool": "3.1.4.9"})") + "}");
  ThreadLog log;
  CFileUpdateService& service = CFileUpdateService::GetService();
  ASSERT_TRUE(service.FetchFileList());

  // added is true only for files that have no local copy; diff.txt exists locally with other
  // content, so it is selected with added false, and same.txt is not selected at all.
  std::map<std::string, bool> selected;  // name -> added
  for (const FileEntry& entry : service.FileList()) selected[entry.name] = entry.added;
  EXPECT_EQ(selected, (std::map<std::string, bool>{
                          {"missing.txt", true}, {"added.dat", true}, {"diff.txt", false}, {"older.exe", false}}));
  EXPECT_TRUE(log.Contains("[INFO]: '" + product_ + "newer.exe' file version(2.0.0.0) is greater than server "
                           "version(1.5.0.0),step it!"));
  EXPECT_TRUE(log.Contains("[INFO]: '" + product_ + "tool' file version(3.1.4.15) is greater than server "
                           "version(3.1.4.9),step it!"));
  EXPECT_TRUE(log.Contains("[INFO]: '" + product_ + "same.txt' file is identical with local,step it!"));

  int64_t total = 0;
  for (const FileEntry& entry : service.FileList()) total += entry.size;
  // GetTotalSize is the sum of the selected entries' sizes.
  EXPECT_EQ(service.GetTotalSize(), total);

  // The update folder is named by the product version that SetUp takes from kVersionTo.
  const std::string xml = ReadFile(product_ + "update/5.1.0/Update.xml");
  EXPECT_NE(xml.find("encoding=\"gbk\""), std::string::npos) << xml;
  // ProductId 42 comes from the fixture's SetUp and CloudVer 7 from the sub_product_version in
  // FolderSpec.
  EXPECT_NE(xml.find("<FileList ProductId=\"42\" CloudVer=\"7\">"), std::string::npos) << xml;
  // Size is the content length: new file has 8 bytes. Path stays empty for a file at the top of
  // the product folder.
  EXPECT_NE(xml.find("<File Name=\"missing.txt\" Ver=\"1.0.0.0\" MD5=\"" + Md5("new file") +
                     "\" Path=\"\" Size=\"8\" Added=\"1\"/>"),
            std::string::npos)
      << xml;
  // The server folder sub/dir shows up as Path, and new file below has 14 bytes.
  EXPECT_NE(xml.find("<File Name=\"added.dat\" Ver=\"1.0.0.0\" MD5=\"" + Md5("new file below") +
                     "\" Path=\"sub/dir\" Size=\"14\" Added=\"1\"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("Name=\"diff.txt\" Ver=\"1.0.0.0\" MD5=\"" + Md5("server content") +
                     "\" Path=\"\" Size=\"14\" Added=\"0\""),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(product_ + "update/5.1.0/tmp"));
}

// ---------------------------------------------------------------- runs

// A download finished in one run is installed by the next; installing never writes
// a program file in place.
TEST_F(FileUpdateTest, StagedFilesAreInstalledByTheNextRun) {
  ServerFile("bin/tool.sh", "#!/bin/sh\necho new\n");
  ServerFile("data.txt", "new data");
  LocalFile("data.txt", "old data");
  ::chmod(Local("data.txt").c_str(), 0640);
  StartDownloads();
  Serve(R"({"program_files": )" + FolderSpec() + "}");

  // The first run only downloads: the program files stay as they were and each download sits in
  // the update folder under its MD5.
  ASSERT_TRUE(RunOnce());
  CFileUpdateService& first = CFileUpdateService::GetService();
  EXPECT_TRUE(first.Finished());
  EXPECT_EQ(first.GetDownloadedSize(), first.GetTotalSize());
  EXPECT_EQ(ReadFile(Local("data.txt")), "old data");
  EXPECT_FALSE(std::filesystem::exists(Local("bin/tool.sh")));
  EXPECT_EQ(ReadFile(product_ + "update/5.1.0/" + Md5("new data")), "new data");
  // StopService destroys the service, so the next GetService inside RunOnce gives a new one that
  // reads the staged copies.
  ASSERT_TRUE(first.StopService());

  ASSERT_TRUE(RunOnce());
  EXPECT_EQ(ReadFile(Local("data.txt")), "new data");
  EXPECT_EQ(ReadFile(Local("bin/tool.sh")), "#!/bin/sh\necho new\n");
  struct stat st{};
  ASSERT_EQ(::stat(Local("data.txt").c_str(), &st), 0);
  // A replaced file keeps the mode of the file it replaces, here 0640, while the newly created
  // bin/tool.sh gets 0755.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(Local("bin/tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(CFileUpdateService::GetService().StopService());

  // Everything is current now: the third run finds nothing to do.
  ThreadLog log;
  ASSERT_TRUE(CFileUpdateService::GetService().FetchFileList());
  EXPECT_TRUE(log.Contains("[INFO]: There is no program files needed to be updated."));
}

// Process 1 stops after some downloads; process 2 resumes, installs what process 1
// staged and stages the rest; a process started beside a running one ends at once.
TEST_F(FileUpdateTest, TwoProcessesShareTheWorkAndNeverRunTogether) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 6; ++i) {
    // A different seed per file gives six different contents, so each has its own staged MD5 name.
    files["f" + std::to_string(i)] = TestBytes(6000, static_cast<uint32_t>(i + 1));
    ServerFile("f" + std::to_string(i), files["f" + std::to_string(i)]);
  }
  StartDownloads();
  // About 0.2 s per file, so the first process is stopped in the middle.
  Serve(R"({"program_files": )" + FolderSpec(R"("url_query": "throttle=30000")") + "}");
  const std::vector<std::string> args{KT_UPDATE_CHILD, "run", product_, soap_.Host(), kVersionTo};

  ChildProcess first;
  std::vector<std::string> stopping = args;
  // STOP_AFTER 2 makes the child stop the service as soon as two staged copies exist; stopped 1
  // means StopService returned true.
  stopping.push_back("2");
  ASSERT_TRUE(first.Start(KT_UPDATE_CHILD, stopping));
  EXPECT_EQ(first.ReadLine().value_or(""), "started");
  EXPECT_EQ(first.ReadLine().value_or(""), "stopped 1");
  EXPECT_EQ(first.Wait(), 0);
  std::vector<std::string> stagedByFirst;
  for (const auto& [name, data] : files) {
    // The first process is stopped before any install, so no program file exists yet.
    EXPECT_FALSE(std::filesystem::exists(Local(name)));
    if (std::filesystem::exists(product_ + "update/5.1.0/" + Md5(data))) stagedByFirst.push_back(name);
  }
  // At least the two copies that triggered the stop, and fewer than all six, so the second process
  // still has downloads to do.
  ASSERT_GE(stagedByFirst.size(), 2u);
  ASSERT_LT(stagedByFirst.size(), files.size());

  ChildProcess second;
  ASSERT_TRUE(second.Start(KT_UPDATE_CHILD, args));
  EXPECT_EQ(second.ReadLine().value_or(""), "started");
  // A third process on the same folder while the second one runs.
  ChildProcess third;
  ASSERT_TRUE(third.Start(KT_UPDATE_CHILD, args));
  EXPECT_EQ(third.ReadLine().value_or(""), "started");
  // The third process reports success but never fetched a list, because another process runs on
  // the same folder.
  EXPECT_EQ(third.ReadLine().value_or(""), "done 1 0 0");  // ended without even a list
  EXPECT_EQ(third.Wait(), 0);

  // The second process installs only what the first one staged; the rest it stages, which the loop
  // below checks file by file.
  EXPECT_EQ(second.ReadLine(60000).value_or(""), "done 1 1 1");
  EXPECT_EQ(second.Wait(), 0);
  for (const auto& [name, data] : files) {
    const bool installed = std::find(stagedByFirst.begin(), stagedByFirst.end(), name) != stagedByFirst.end();
    if (installed) {
      EXPECT_EQ(ReadFile(Local(name)), data) << name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(Local(name))) << name;
    }
    EXPECT_EQ(ReadFile(product_ + "update/5.1.0/" + Md5(data)), data) << name;
  }

  // The next run installs the rest.
  ASSERT_TRUE(RunOnce());
  for (const auto& [name, data] : files) EXPECT_EQ(ReadFile(Local(name)), data) << name;
}

// ---------------------------------------------------------------- hostile lists

struct HostileCase {
  // Shown by SCOPED_TRACE so a failing case can be told apart.
  const char* name;
  std::string relativeDir;
  std::string fileName;
  std::string md5;         // empty: the served content's
  std::string served;      // bytes the download server has for it
  // An empty text becomes JSON null in the list entry.
  const char* compress;    // "gzip" or ""
};

TEST_F(FileUpdateTest, HostileListEntriesChangeNothingOutsideTheProductFolder) {
  const std::string good = "the program as listed";
  std::filesystem::create_directories(dir_.File("outside"));
  WriteFile(dir_.File("outside/x"), "outside file");
  // A link inside the product folder that points to the outside folder, for the case that reaches
  // outside through it.
  ASSERT_EQ(::symlink(dir_.File("outside").c_str(), Local("link").c_str()), 0);
  const HostileCase cases[] = {
      {"parent name", "", "../x", "", "evil", ""},
      {"absolute folder", "/etc", "x", "", "evil", ""},
      {"absolute name", "", "/etc/x", "", "evil", ""},
      {"climbing folder", "a/../../", "x", "", "evil", ""},
      {"drive letter", "C:\\", "x", "", "evil", ""},
      {"drive letter in name", "", "C:\\x", "", "evil", ""},
      {"through a link", "link", "x", "", "evil", ""},
      {"md5 as a path", "", "program", "../../x", "evil", ""},
      {"gzip entry that is not gzip", "", "program", Md5(good), good, "gzip"},
      {"content that does not match its md5", "", "program", Md5(good), "evil bytes of equal size", ""},
  };
  StartDownloads();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(product_ + "update");  // no staged copy of an earlier case
    LocalFile("program", "working program");
    ServerFile("served", c.served);
    // An empty md5 field means the list names the MD5 of the served bytes, so only the path or
    // compression is unusual in that case.
    const std::string md5 = c.md5.empty() ? Md5(c.served) : c.md5;
    const std::string entry = R"({"name": ")" + JsonText(c.fileName) + R"(", "relativeDirAtClient": ")" +
                              JsonText(c.relativeDir) + R"(", "fileMD5": ")" + md5 + R"(", "fileSize": )" +
                              std::to_string(c.served.size()) + R"(, "compressType": )" +
                              (*c.compress ? "\"gzip\"" : "null") + R"(, "downloadURLList": [")" +
                              DownloadUrl("served") + R"("]})";
    const std::string json = R"({"program_files": {"entries": [)" + entry + "]}}";
    // Each case gets its own simulated service, since the list holds a single entry built for that
    // case.
    VendorSoapServer soap;
    ASSERT_TRUE(soap.Start(json));
    UseServers({soap.Host()});
    const auto outside = Snapshot(dir_.File("outside"));
    const auto etc = Snapshot("/etc");
    // Two runs: the first downloads, the second would install.
    RunOnce();
    ASSERT_TRUE(CFileUpdateService::GetService().StopService());
    RunOnce();
    ASSERT_TRUE(CFileUpdateService::GetService().StopService());
    EXPECT_EQ(Snapshot(dir_.File("outside")), outside);
    EXPECT_EQ(Snapshot("/etc"), etc);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("x")));
    // An entry named x may still end up as product/x, since a folder that the code reduces below
    // the product folder is allowed.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("product/x")) && std::string(c.fileName) != "x");
    EXPECT_EQ(ReadFile(Local("program")), "working program");
    std::error_code noUpdateFolder;
    // The error_code form lets the loop do nothing when the update folder was never created.
    for (const auto& entry : std::filesystem::directory_iterator(product_ + "update/5.1.0", noUpdateFolder)) {
      const std::string name = entry.path().filename().string();
      // Only the temporary folder, Update.xml and 32-character MD5 names may appear, so no entry
      // name reaches the staging area.
      EXPECT_TRUE(name == "tmp" || name == "Update.xml" || name.size() == 32) << name;
    }
  }
}

// ---------------------------------------------------------------- signed files

// With the vendor's key every program file is checked against the signature beside
// its URL, made for its path and the file set's version. A file that does not verify
// is kept out, and so is everything else of the update: the product folder stays as it
// was, whichever run meets the file (the one that downloads it, or the one that would
// install a copy staged before the key was set).
TEST_F(FileUpdateTest, SignedFilesAreInstalledAndARefusedOneKeepsOutTheWholeUpdate) {
  const TrustKit& kit = SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  using Key = TrustKit::SigningKey;
  // Listed and served from two folders, so that the signatures beside the served files
  // are not listed themselves. The tool comes first in the list.
  const std::string listed = dir_.File("listed/");
  const std::map<std::string, std::string> newFiles = {{"bin/signed-tool.dat", "tool of build 7"},
                                                       {"signed-notes.txt", "notes of build 7"}};
  const std::string evil = "notes of nobody";
  // Two public keys separated by a comma, so a file signed with the other key also verifies.
  const std::string both = kit.PublicKey() + " , " + kit.OtherPublicKey();
  // Version 7 matches the sub_product_version served at the end of the list below, so these
  // comments are the accepted ones.
  auto release = [](const std::string& path) { return "file:" + path + " version:7"; };
  struct Case {
    const char* name;
    std::string keyText;
    Key signer;
    // The trusted comment of each served file; "": not signed.
    std::function<std::string(const std::string& path)> comment;
    bool replaced;            // the notes are replaced after signing, their MD5 in the list too
    bool stagedWithoutKey;    // a run without the key staged the files before
    const char* refusal;      // part of the run's refusal; "": the files are installed
    const char* refusedFile;  // the file refused, kept beside the log as "<name>.refused"
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"signed for this release", kit.PublicKey(), Key::kVendor, release, false, false, "", "", ""},
      {"signed with the next key", both, Key::kOther, release, false, false, "", "", ""},
      {"no key and no signatures", "", Key::kVendor,
       [](const std::string&) { return std::string(); }, false, false, "", "", ""},
      {"replaced with its MD5, old signature kept", kit.PublicKey(), Key::kVendor, release, true,
       false, "the signature does not match the file", "signed-notes.txt",
       "[ERROR]: Program file('signed-notes.txt') is refused, nothing of this update is installed: "
       "the "
       "signature does not match the file."},
      {"replaced and staged by a run without the key", kit.PublicKey(), Key::kVendor, release, true,
       true, "the signature does not match the file", "signed-notes.txt", ""},
      {"missing signature", kit.PublicKey(), Key::kVendor,
       [&](const std::string& path) {
         return path == "signed-notes.txt" ? std::string() : release(path);
       },
       false, false, "no download server gives the signature of signed-notes.txt",
       "signed-notes.txt", ""},
      {"signed for another version", kit.PublicKey(), Key::kVendor,
       [](const std::string& path) { return "file:" + path + " version:6"; }, false, false,
       "the signature is for version:6, not version:7", "bin/signed-tool.dat",
       "[ERROR]: Signature of 'bin/signed-tool.dat' is for version:6, not version:7."},
      {"signed for another file", kit.PublicKey(), Key::kVendor,
       [](const std::string&) { return std::string("file:bin/other.dat version:7"); }, false, false,
       "the signature is for file:bin/other.dat, not file:bin/signed-tool.dat",
       "bin/signed-tool.dat", ""},
      {"three keys in live.conf", both + "," + kit.PublicKey(), Key::kVendor, release, false, false,
       "the package public key in live.conf is not usable: it holds 3 keys", "bin/signed-tool.dat",
       ""},
  };
  StartDownloads();
  const std::string logFolder =
      std::filesystem::path(CLog4C::Instance().Path()).parent_path().string() + "/";
  // The product folder without the staging area.
  auto programFiles = [this] {
    auto files = Snapshot(product_);
    std::erase_if(files, [](const auto& file) { return file.first.starts_with("update"); });
    return files;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders, so nothing staged or installed by an earlier case is
    // seen.
    for (const std::string& folder : {product_, listed, server_}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    // The download record is removed so that the .minisig check below sees only this case's
    // requests.
    std::filesystem::remove(downloadRecord_);
    LocalFile("bin/signed-tool.dat", "tool of build 6");
    LocalFile("signed-notes.txt", "notes of build 6");
    for (const auto& [path, data] : newFiles) {
      std::filesystem::create_directories(std::filesystem::path(listed + path).parent_path());
      WriteFile(listed + path, data);
      ServerFile(path, data);
      if (!c.comment(path).empty()) {
        // Signing writes the signature beside the served file, which the service fetches as the
        // file's URL plus .minisig.
        ASSERT_TRUE(kit.Sign(server_ + path, c.comment(path), false, c.signer));
      }
    }
    // Replacing both the listed and the served notes after signing keeps the listed MD5 right
    // while the signature no longer fits.
    if (c.replaced) {
      WriteFile(listed + "signed-notes.txt", evil);
      ServerFile("signed-notes.txt", evil);
    }
    const auto before = programFiles();
    VendorSoapServer soap;
    ASSERT_TRUE(soap.Start(R"({"program_files": {"folder": ")" + listed +
                           R"(", "url_prefixes": [")" + DownloadUrl("") +
                           R"("], "sub_product_version": 7}})"));
    UseServers({soap.Host()});
    if (c.stagedWithoutKey) {
      // This run happens before SetPublicKeyText, so it downloads with the empty key from SetUp
      // and must leave the program files unchanged.
      ASSERT_TRUE(RunOnce());
      ASSERT_TRUE(CFileUpdateService::GetService().StopService());
      ASSERT_EQ(programFiles(), before);
    }
    CFileUpdateService::SetPublicKeyText(c.keyText);
    LogCapture log;
    // The first run downloads, the second installs.
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      const bool succeeded = RunOnce();
      // Read before StopService, which destroys the service together with its refusal.
      const std::optional<std::string> refusal = CFileUpdateService::GetService().Refusal();
      ASSERT_TRUE(CFileUpdateService::GetService().StopService());
      if (*c.refusal == '\0') {
        EXPECT_TRUE(succeeded);
        EXPECT_FALSE(refusal) << *refusal;
        continue;
      }
      EXPECT_FALSE(succeeded);
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
      // A refused run leaves every program file as it was, even the ones that verified.
      EXPECT_EQ(programFiles(), before);
      // No staged copy of it is left for a later run.
      EXPECT_FALSE(std::filesystem::exists(product_ + "update/5.1.0/" + Md5(evil)));
    }
    if (*c.refusal == '\0') {
      for (const auto& [path, data] : newFiles) EXPECT_EQ(ReadFile(Local(path)), data) << path;
    }
    if (*c.refusedFile != '\0') {
      // The refused bytes are kept under the file's base name plus .refused in the log folder: the
      // replaced notes, or else the served content.
      const std::string kept =
          logFolder + std::filesystem::path(c.refusedFile).filename().string() + ".refused";
      EXPECT_EQ(ReadFile(kept), c.replaced ? evil : newFiles.at(c.refusedFile));
      std::filesystem::remove(kept);
    }
    if (*c.logLine != '\0') {
      EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    }
    // Without a usable key no signature is asked for; with one, each file's beside its URL.
    const bool keyUsable =
        !c.keyText.empty() && std::string(c.refusal).find("not usable") == std::string::npos;
    const std::string record = DownloadRecord();
    EXPECT_EQ(record.find(".minisig") != std::string::npos, keyUsable) << record;
    if (!c.keyText.empty() && *c.refusal == '\0') {
      EXPECT_NE(record.find("GET /bin/signed-tool.dat.minisig"), std::string::npos) << record;
    }
    // The empty text sets no key, so the next case starts from no key.
    CFileUpdateService::SetPublicKeyText("");
  }
}

// ---------------------------------------------------------------- progress and stop

TEST_F(FileUpdateTest, ProgressStaysBelowTheTotalAndStopEndsAStalledDownload) {
  ServerFile("small", "small file");
  ServerFile("slow", TestBytes(200000));
  StartDownloads();
  // 200 kB at 2 kB/s: the download is still running when the service is stopped.
  Serve(R"({"program_files": )" + FolderSpec(R"("url_query": "throttle=2000")") + "}");
  CFileUpdateService& service = CFileUpdateService::GetService();
  ASSERT_TRUE(service.FetchFileList());
  const int64_t total = service.GetTotalSize();
  // 200000 bytes of the slow file plus the 10 bytes of small file.
  ASSERT_EQ(total, 200000 + 10);
  ASSERT_TRUE(service.StartService());
  int64_t last = 0;
  // 40 polls of 50 ms cover about 2 s, in which 2 kB/s brings about 4 kB of the 200 kB; the count
  // must never reach the total nor go down.
  for (int i = 0; i < 40; ++i) {
    int64_t now = service.GetDownloadedSize();
    EXPECT_LT(now, total);
    EXPECT_GE(now, last);
    last = now;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GT(last, 0);
  EXPECT_FALSE(service.Finished());
  const auto start = steady_clock::now();
  EXPECT_TRUE(service.StopService());  // destroys the service
  // The stop ends the stalled download without waiting for it to finish.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  // After the stop the service is a new one.
  EXPECT_EQ(CFileUpdateService::GetService().ListState(), CFileUpdateService::kListNotFetched);
}

TEST_F(FileUpdateTest, DeadServerIsRetriedWithGrowingPausesUntilStopped) {
  ServerFile("f", "content");
  // The only URL of the file points at a host that takes no connection, so each attempt fails.
  const std::string deadUrl = "http://" + ClosedHost() + "/f";
  Serve(R"({"program_files": {"entries": [{"name": "f", "fileMD5": ")" + Md5("content") +
        R"(", "fileSize": 7, "downloadURLList": [")" + deadUrl + R"("]}]}})");
  LogCapture log;  // the service thread's lines
  CFileUpdateService& service = CFileUpdateService::GetService();
  ASSERT_TRUE(service.StartService());
  // 2.5 s of trying before the stop.
  std::this_thread::sleep_for(milliseconds(2500));
  const auto start = steady_clock::now();
  EXPECT_TRUE(service.StopService());
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
  // Attempts at about 0 s, 1 s and 3 s: not a stream of them.
  size_t failures = Count(log.Text(), "[ERROR]: Application file task('f') downloaded failed");
  // Growing pauses allow between one and three failures in 2.5 s, where retries without pauses
  // would give many more.
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 3u);
}

}  // namespace
}  // namespace kttest
