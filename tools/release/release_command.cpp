/*
 * Parses the kt-release command line and runs one of six commands. Run looks up the first word in
 * a table that gives each command its usage text, its options that take a value and its flags.
 * ParseArguments fills an Arguments from the remaining words, and the command's function checks
 * what it needs before calling the signing, key, block-description, mirror or report code. Every
 * path ends in one of three codes: kReleaseOk, kReleaseUsage for bad arguments (printed with the
 * command's usage text), or kReleaseFailed when the work itself fails. Buffers that held secret
 * key text are overwritten with zeros after use. RunReleaseTool wraps Run so that an exception
 * becomes a failure message.
 */
#include "tools/release/release_command.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <map>
#include <optional>

#include "common/package_signing.h"
#include "common/tls_channel.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "tools/release/block_description.h"
#include "tools/release/cipher_keys.h"
#include "tools/release/mirror_check.h"
#include "tools/release/password_prompt.h"
#include "tools/release/report_check.h"

namespace {

// Printed to out when help is asked for as the command, and to err after a usage error that names
// no command.
constexpr const char* kUsage =
    "Usage: kt-release <command> [options]\n"
    "\n"
    "Publishes a release of a product that the updater installs.\n"
    "\n"
    "Commands:\n"
    "  keygen    make the vendor's signing key pair (minisign's file formats)\n"
    "  sign      sign a package or a program file\n"
    "  describe  print the package's block description for the upgrade-information service\n"
    "  check     ask each download server what the updater will ask it\n"
    "  keys      make the vendor's own report, account and proxy-password keys\n"
    "  verify-report  check a received download report's signature and show its fields\n"
    "\n"
    "kt-release <command> --help tells more about each.\n";

constexpr const char* kKeygenUsage =
    "Usage: kt-release keygen -p PUBLIC_KEY_FILE -s SECRET_KEY_FILE [-W] [-f]\n"
    "\n"
    "Makes a key pair. The secret key file is encrypted with a password, asked twice on the\n"
    "terminal (or read from two lines of standard input); keep it off the servers. The\n"
    "public key goes into the product's live.conf. Both files are in minisign's formats:\n"
    "minisign signs and verifies with them, and keys that minisign -G made work here.\n"
    "\n"
    "  -p FILE  where the public key goes\n"
    "  -s FILE  where the secret key goes (mode 0600)\n"
    "  -W       no password: the secret key file is not encrypted\n"
    "  -f       replace key files that exist\n";

constexpr const char* kSignUsage =
    "Usage: kt-release sign -s SECRET_KEY_FILE -m FILE --version VERSION --file NAME\n"
    "       kt-release sign -s SECRET_KEY_FILE -m FILE -t TRUSTED_COMMENT\n"
    "\n"
    "Writes FILE.minisig in minisign's format (the BLAKE2b-512 digest of FILE signed with\n"
    "Ed25519, and the trusted comment signed with the signature). The password of an\n"
    "encrypted secret key is asked on the terminal (or read from standard input).\n"
    "\n"
    "  -s FILE           the secret key (made by kt-release keygen or minisign -G)\n"
    "  -m FILE           the file to sign\n"
    "  --version VERSION the release's version: the package's target version, or for a\n"
    "                    program file the version of its sub-product\n"
    "  --file NAME       the package's file name as its download URL names it, or a program\n"
    "                    file's path under the product folder with folders joined by '/'\n"
    "                    (bin/tool.dat)\n"
    "  -t COMMENT        the trusted comment as it stands, instead of --version and --file\n"
    "\n"
    "With --version and --file the trusted comment is\n"
    "  timestamp:<unix time> version:VERSION file:NAME\n"
    "which the updater checks against the release it installs.\n";

constexpr const char* kDescribeUsage =
    "Usage: kt-release describe FILE --block-size N [--encoding UTF-8|GBK]\n"
    "\n"
    "Prints the block description of FILE cut into blocks of N bytes: the text the\n"
    "upgrade-information service returns as the package's blocksInfo (the file's MD5, its\n"
    "size and the MD5 of every block).\n";

constexpr const char* kCheckUsage =
    "Usage: kt-release check [--ca FILE] [-P PUBLIC_KEY | -p PUBLIC_KEY_FILE] [--version VERSION]\n"
    "                        --package FILE URL...\n"
    "\n"
    "Asks each download server (the package's URL on it) what the updater will ask, and\n"
    "prints, server by server, \"ok\" or each fault that would make the updater drop it:\n"
    "no TLS certificate it trusts, ranged requests answered with the whole file or without\n"
    "Content-Range, another size or other bytes than FILE at the offsets read, no\n"
    "<URL>.minisig beside the package, a signature that does not verify with the key, or\n"
    "one for another version or file name. Exits 0 only when every server is ok.\n"
    "\n"
    "  --package FILE  the package as built (compared with the servers' bytes)\n"
    "  --ca FILE       trust this CA file instead of the system's store (as live.conf's\n"
    "                  CA FILE does)\n"
    "  -P KEY          the public key line (\"RW...\"; two separated by a comma while a key\n"
    "                  is being replaced)\n"
    "  -p FILE         the public key file\n"
    "  --version V     also check the signature's tokens: version:V and file:<the file name\n"
    "                  in the URL>\n";

constexpr const char* kKeysUsage =
    "Usage: kt-release keys -o FOLDER [-f]\n"
    "\n"
    "Makes the vendor's own cipher keys and prints the lines of live.conf's [CIPHER OPTION]\n"
    "that carry them. The built-in keys are the same in every copy of the updater: a\n"
    "product must ship with keys of its own.\n"
    "\n"
    "  -o FOLDER  where the secret halves go (made with mode 0700 when missing):\n"
    "             report-rsa.pem   the download report's key, for the server that\n"
    "                              receives reports (kt-release verify-report -k)\n"
    "             account-rsa.pem  the account key, for the pages server messages link to\n"
    "             Both are RSA secret keys in PEM form, mode 0600; they are never printed.\n"
    "  -f         replace key files that exist\n"
    "\n"
    "The proxy-password key is printed with the other lines: it is not secret from anyone\n"
    "who has the product.\n";

constexpr const char* kVerifyReportUsage =
    "Usage: kt-release verify-report -k REPORT_KEY --address URL --signature TEXT BODY_FILE\n"
    "\n"
    "Checks a download report as the server received it, and prints its entries.\n"
    "\n"
    "  -k FILE          the report key's secret half (report-rsa.pem of kt-release keys)\n"
    "  --address URL    the address the report was POSTed to, as the updater wrote it: the\n"
    "                   published resourceURIPrefix, with http:// in front when it had no\n"
    "                   scheme\n"
    "  --signature TEXT the request's ClientSignStr header\n"
    "  BODY_FILE        the request's body, byte for byte\n"
    "\n"
    "Exits 0 when the signature matches, 1 when it does not. The signature is made with the\n"
    "public half of the key, which every copy of the product carries: it shows that a report\n"
    "was not damaged or changed on the way, not who sent it.\n";

// The options of one command: flags, options with a value, and the other words.
struct Arguments {
  // Options given with a value, keyed by the name as typed ("-p", "--version"); each name appears
  // at most once.
  std::map<std::string, std::string> values;
  // Flags that were present; an absent flag has no entry, so callers test them with count.
  std::map<std::string, bool> flags;
  // Words that are not options, in order, including everything after "--".
  std::vector<std::string> words;
  // Set by -h or --help anywhere in the arguments, but acted on only when parsing succeeded.
  bool help = false;
};

// False with `why` set for an unknown option or one without its value. "--name=value"
// is taken as well as "--name value".
bool ParseArguments(const std::vector<std::string>& args, size_t from,
                    const std::vector<std::string>& withValue,
                    const std::vector<std::string>& flags, Arguments& parsed, std::string& why) {
  auto contains = [](const std::vector<std::string>& list, const std::string& name) {
    for (const std::string& item : list) {
      if (item == name) return true;
    }
    return false;
  };
  for (size_t i = from; i < args.size(); ++i) {
    std::string arg = args[i];
    // Help is only recorded here, so "sign -h -x" still fails on the unknown -x.
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      continue;
    }
    // Everything after "--" is a word, even "-p", e.g. a file whose name starts with a dash.
    if (arg == "--") {
      for (++i; i < args.size(); ++i) parsed.words.push_back(args[i]);
      break;
    }
    // A lone "-" and any word not starting with '-' are plain words.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.words.push_back(arg);
      continue;
    }
    std::optional<std::string> inlineValue;
    // Only long options are split at '=': "--version=2.0" gives --version with "2.0", while "-p=x"
    // stays one name and is rejected as unknown.
    if (const size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      inlineValue = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    // A flag written with "=value" is not taken as a flag; it is then accepted only if the same
    // name also takes a value, and is unknown otherwise.
    if (contains(flags, arg) && !inlineValue) {
      parsed.flags[arg] = true;
    } else if (contains(withValue, arg)) {
      // The next word is taken as the value whatever it looks like, so in "-s -m" the option -s
      // gets the value "-m".
      if (!inlineValue && i + 1 >= args.size()) {
        why = arg + " needs a value";
        return false;
      }
      // A repeated option is refused rather than letting the last one win; repeated flags are
      // allowed.
      if (parsed.values.count(arg) != 0) {
        why = arg + " is given twice";
        return false;
      }
      parsed.values[arg] = inlineValue ? *inlineValue : args[++i];
    } else {
      why = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

// Returns an empty string for an absent option, so a caller that must tell absent from empty uses
// values.count.
std::string Value(const Arguments& parsed, const std::string& name) {
  auto it = parsed.values.find(name);
  return it == parsed.values.end() ? std::string() : it->second;
}

// The reason, a blank line and the usage text go to err, and the exit code is kReleaseUsage.
int Usage(std::ostream& err, const std::string& why, const char* usage) {
  err << "kt-release: " << why << "\n\n" << usage;
  return kReleaseUsage;
}

int Failure(std::ostream& err, const std::string& why) {
  err << "kt-release: " << why << "\n";
  return kReleaseFailed;
}

int Keygen(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  const std::string publicPath = Value(parsed, "-p");
  const std::string secretPath = Value(parsed, "-s");
  if (publicPath.empty() || secretPath.empty())
    return Usage(err, "keygen needs -p and -s", kKeygenUsage);
  if (!parsed.words.empty())
    return Usage(err, "unexpected argument " + parsed.words[0], kKeygenUsage);
  if (publicPath == secretPath) return Usage(err, "-p and -s name the same file", kKeygenUsage);
  // Both files are checked before any key is made, so an existing file stops the command before
  // anything is written.
  if (!parsed.flags.count("-f")) {
    for (const std::string& path : {secretPath, publicPath}) {
      if (platform::FileExists(path)) return Failure(err, "'" + path + "' exists; -f replaces it");
    }
  }
  std::string why;
  MinisignSecretKey key;
  // The key pair is made before the password is asked for, so a failure here asks for nothing.
  if (!MakeMinisignKeyPair(key, why)) return Failure(err, why);
  std::string secretText;
  if (parsed.flags.count("-W")) {
    if (!MinisignSecretKeyFile(key, std::nullopt, secretText, why)) return Failure(err, why);
  } else {
    Password password;
    Password again;
    if (!password.Read("Password: ", why) || !again.Read("Password (one more time): ", why))
      return Failure(err, why);
    if (!password.SameAs(again)) return Failure(err, "the passwords differ");
    // An empty password is refused even when typed the same twice; -W is the only way to get a key
    // file without a password.
    if (password.Empty()) return Failure(err, "the password is empty; -W makes a key without one");
    err << "Deriving a key from the password to encrypt the secret key...\n";
    if (!MinisignSecretKeyFile(key, password.View(), secretText, why)) return Failure(err, why);
  }
  // The secret key file is never readable by others, also not for a moment.
  const bool secretWritten = platform::WriteFileAtomicWithMode(secretPath, secretText, 0600);
  // The secret key text, encrypted or not, is zeroed whether or not the write succeeded.
  std::fill(secretText.begin(), secretText.end(), '\0');
  if (!secretWritten)
    return Failure(err, "the secret key could not be written to '" + secretPath + "'");
  // The public key file is written only after the secret key file was.
  const MinisignPublicKey publicKey = key.PublicKey();
  if (!platform::WriteFileAtomicWithMode(publicPath, MinisignPublicKeyFile(publicKey), 0644))
    return Failure(err, "the public key could not be written to '" + publicPath + "'");
  out << "The secret key was saved as " << secretPath << ": keep it secret, off the servers.\n"
      << "The public key was saved as " << publicPath << ".\n"
      << "Put it into the product's live.conf:\n"
      << "  [TRUST OPTION]\n"
      << "  PACKAGE PUBLIC KEY=" << MinisignPublicKeyLine(publicKey) << "\n";
  return kReleaseOk;
}

int Sign(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  const std::string secretPath = Value(parsed, "-s");
  const std::string path = Value(parsed, "-m");
  // Either token option on its own selects the token form.
  const bool byTokens = parsed.values.count("--version") || parsed.values.count("--file");
  const bool byComment = parsed.values.count("-t") != 0;
  if (secretPath.empty() || path.empty()) return Usage(err, "sign needs -s and -m", kSignUsage);
  if (!parsed.words.empty())
    return Usage(err, "unexpected argument " + parsed.words[0], kSignUsage);
  // Equal means that both forms or neither were given, and both cases are refused.
  if (byTokens == byComment)
    return Usage(err, "sign needs either --version and --file, or -t", kSignUsage);
  std::string why;
  std::string comment;
  if (byComment) {
    comment = Value(parsed, "-t");
    if (!CheckTrustedComment(comment, why)) return Usage(err, why, kSignUsage);
  } else if (!MakeReleaseComment(static_cast<int64_t>(std::time(nullptr)),
                                 Value(parsed, "--version"), Value(parsed, "--file"), comment,
                                 why)) {
    return Usage(err, why, kSignUsage);
  }
  // The file to sign is checked before the secret key is read, so a wrong -m never asks for a
  // password.
  if (!platform::FileExists(path)) return Failure(err, "'" + path + "' does not exist");
  std::string secretText;
  if (!platform::ReadWholeFile(secretPath, secretText))
    return Failure(err, "the secret key '" + secretPath + "' cannot be read");
  bool needsPassword = false;
  MinisignSecretKey key;
  // SecretKeyNeedsPassword tells from the file's text whether it is encrypted, and the password is
  // asked for only then. A Password that was never read gives an empty view to
  // ParseMinisignSecretKey.
  bool opened = SecretKeyNeedsPassword(secretText, needsPassword, why);
  if (opened) {
    Password password;
    if (needsPassword) {
      opened = password.Read("Password: ", why);
      if (opened) err << "Deriving a key from the password to decrypt the secret key...\n";
    }
    opened = opened && ParseMinisignSecretKey(secretText, password.View(), key, why);
  }
  // The secret key text is zeroed on every path past this point, whether the key opened or not.
  std::fill(secretText.begin(), secretText.end(), '\0');
  if (!opened) return Failure(err, "'" + secretPath + "': " + why);
  std::string signature;
  if (!SignFile(key, path, comment, signature, why)) return Failure(err, why);
  // What was written is checked the way the updater checks it before it is kept.
  const std::string signaturePath = path + ".minisig";
  // The new signature is verified with the key's own public half before it is written, so one that
  // fails this check never reaches FILE.minisig.
  const SignatureCheck check = VerifyFileSignature(key.PublicKey(), signature, path);
  if (!check.verified) return Failure(err, "the new signature does not verify: " + check.why);
  if (!platform::WriteFileAtomicWithMode(signaturePath, signature, 0644))
    return Failure(err, "the signature could not be written to '" + signaturePath + "'");
  out << "Signed " << path << " into " << signaturePath << "\n"
      << "trusted comment: " << check.trustedComment << "\n";
  return kReleaseOk;
}

// The secret key files that `keys` writes, and the live.conf keys of their public halves.
struct CipherKeyFile {
  // The file name under the -o folder that holds this key's secret half in PEM form.
  const char* fileName;
  // The live.conf names under which the public half's exponent and modulus are printed.
  const char* exponentKey;
  const char* modulusKey;
};
// Each entry gives one PEM file in the -o folder and two lines of live.conf.
constexpr CipherKeyFile kCipherKeyFiles[] = {
    {"report-rsa.pem", "REPORT RSA EXPONENT", "REPORT RSA MODULUS"},
    {"account-rsa.pem", "ACCOUNT RSA EXPONENT", "ACCOUNT RSA MODULUS"},
};

int Keys(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  std::string folder = Value(parsed, "-o");
  if (folder.empty()) return Usage(err, "keys needs -o", kKeysUsage);
  if (!parsed.words.empty())
    return Usage(err, "unexpected argument " + parsed.words[0], kKeysUsage);
  // A trailing '/' lets the folder and file name be joined into a path: "out" gives
  // "out/report-rsa.pem".
  if (folder.back() != '/') folder.push_back('/');
  // Every target file is checked before any key is made, so without -f an existing one stops the
  // command before anything is written.
  if (!parsed.flags.count("-f")) {
    for (const CipherKeyFile& file : kCipherKeyFiles) {
      const std::string path = folder + file.fileName;
      if (platform::FileExists(path)) return Failure(err, "'" + path + "' exists; -f replaces it");
    }
  }
  // A new folder is private; one that exists is left as it is (the files are 0600).
  if (!platform::DirectoryExists(folder) && !platform::EnsurePrivateDirectory(folder))
    return Failure(err, "the folder '" + folder + "' cannot be made");
  std::string why;
  std::string desKey;
  // The proxy DES key is only printed among the live.conf lines; it is not written to a file.
  if (!MakeProxyDesKey(desKey, why)) return Failure(err, why);
  std::string lines = "[CIPHER OPTION]\nPROXY DES KEY=" + desKey + "\n";
  for (const CipherKeyFile& file : kCipherKeyFiles) {
    RsaKeyPair pair;
    // Each file gets a new key pair of kCipherRsaBits bits.
    if (!MakeRsaKeyPair(kCipherRsaBits, pair, why)) return Failure(err, why);
    const std::string path = folder + file.fileName;
    // The secret half is never readable by others, also not for a moment.
    const bool written = platform::WriteFileAtomicWithMode(path, pair.secretPem, 0600);
    // The PEM text is zeroed whether or not it was written. Only the public half's decimal
    // exponent and modulus go into the printed lines.
    std::fill(pair.secretPem.begin(), pair.secretPem.end(), '\0');
    if (!written) return Failure(err, "the secret key could not be written to '" + path + "'");
    lines += std::string(file.exponentKey) + "=" + pair.exponentDecimal + "\n" + file.modulusKey +
             "=" + pair.modulusDecimal + "\n";
  }
  out << "The secret halves were saved in " << folder << ": keep them on the servers that need\n"
      << "them (report-rsa.pem where reports arrive) and nowhere else.\n"
      << "Put these lines into the product's live.conf:\n\n"
      << lines;
  // The key files are already on disk at this point; an output stream in a failed state still
  // turns the result into kReleaseFailed.
  return out.good() ? kReleaseOk : kReleaseFailed;
}

int VerifyReport(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  const std::string keyPath = Value(parsed, "-k");
  // --address and --signature are tested only for presence, so an empty value passes this check.
  if (keyPath.empty() || !parsed.values.count("--address") || !parsed.values.count("--signature"))
    return Usage(err, "verify-report needs -k, --address and --signature", kVerifyReportUsage);
  if (parsed.words.size() != 1)
    return Usage(err, "verify-report needs one BODY_FILE", kVerifyReportUsage);
  std::string secretPem;
  if (!platform::ReadWholeFile(keyPath, secretPem))
    return Failure(err, "the report key '" + keyPath + "' cannot be read");
  std::string body;
  const bool bodyRead = platform::ReadWholeFile(parsed.words[0], body);
  if (!bodyRead) {
    // The key text is zeroed before this early return, as it is after the check below.
    std::fill(secretPem.begin(), secretPem.end(), '\0');
    return Failure(err, "the report body '" + parsed.words[0] + "' cannot be read");
  }
  ReportCheck check;
  std::string why;
  const bool checked = CheckUpgradeReport(secretPem, Value(parsed, "--address"), body,
                                          Value(parsed, "--signature"), check, why);
  std::fill(secretPem.begin(), secretPem.end(), '\0');
  // False means the key or the signature could not be processed at all, as opposed to a signature
  // that was processed and does not match.
  if (!checked) return Failure(err, "'" + keyPath + "' or the signature: " + why);
  // A body problem is printed but does not change the exit code, which depends only on
  // signatureMatches.
  if (!check.bodyProblem.empty()) out << "body: " << check.bodyProblem << "\n";
  for (size_t i = 0; i < check.entries.size(); ++i) {
    // Entries are numbered from 1.
    out << "entry " << i + 1 << ":\n";
    for (const auto& [name, value] : check.entries[i]) out << "  " << name << ": " << value << "\n";
  }
  out << "signature: " << (check.signatureMatches ? "ok" : "does not match") << "\n";
  return check.signatureMatches ? kReleaseOk : kReleaseFailed;
}

// A count of bytes: decimal digits only, at least 1.
bool ParseBlockSize(const std::string& text, int64_t& size) {
  // At most fifteen digits keep the value below 10^15, so size * 10 never overflows int64_t.
  // "4096" gives 4096, while "0", "-1" and "4k" are refused.
  if (text.empty() || text.size() > 15) return false;
  size = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + (c - '0');
  }
  return size > 0;
}

int Describe(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  if (parsed.words.size() != 1) return Usage(err, "describe needs one FILE", kDescribeUsage);
  int64_t blockSize = 0;
  if (!parsed.values.count("--block-size"))
    return Usage(err, "describe needs --block-size", kDescribeUsage);
  if (!ParseBlockSize(Value(parsed, "--block-size"), blockSize))
    return Usage(err, "--block-size must be a positive number of bytes", kDescribeUsage);
  // Without --encoding the description is UTF-8; a value that IsBlockDescriptionEncoding rejects
  // is a usage error.
  const std::string encoding =
      parsed.values.count("--encoding") ? Value(parsed, "--encoding") : "UTF-8";
  if (!IsBlockDescriptionEncoding(encoding))
    return Usage(err, "--encoding must be UTF-8 or GBK", kDescribeUsage);
  std::string text;
  std::string why;
  if (!DescribeBlocks(parsed.words[0], blockSize, encoding, text, why)) return Failure(err, why);
  out << text;
  return out.good() ? kReleaseOk : kReleaseFailed;
}

int Check(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  MirrorCheckOptions options;
  options.packagePath = Value(parsed, "--package");
  options.version = Value(parsed, "--version");
  if (options.packagePath.empty()) return Usage(err, "check needs --package", kCheckUsage);
  if (parsed.words.empty()) return Usage(err, "check needs at least one URL", kCheckUsage);
  // The key comes from one source only, either the -P text or the text of the -p file;
  // ParseMinisignPublicKeys parses either.
  if (parsed.values.count("-P") && parsed.values.count("-p"))
    return Usage(err, "-P and -p both give the key: take one", kCheckUsage);
  std::string keyText = Value(parsed, "-P");
  if (parsed.values.count("-p") && !platform::ReadWholeFile(Value(parsed, "-p"), keyText))
    return Failure(err, "the public key file '" + Value(parsed, "-p") + "' cannot be read");
  std::string why;
  if (!keyText.empty() && !ParseMinisignPublicKeys(keyText, options.keys, why))
    return Usage(err, "the public key: " + why, kCheckUsage);
  // Without keys, CheckSignature returns before it looks at any token, so a --version without a
  // key would be skipped without notice; it is refused here instead.
  if (!options.version.empty() && options.keys.empty())
    return Usage(err,
                 "--version needs the public key (-P or -p): an unverified comment proves nothing",
                 kCheckUsage);
  // The package is opened here only so that an unreadable one fails before any mirror is asked;
  // CheckMirror opens it again for each mirror.
  platform::File package;
  if (!platform::FileSize(options.packagePath) ||
      !package.Open(options.packagePath, platform::File::Mode::kRead))
    return Failure(err, "the package '" + options.packagePath + "' cannot be read");
  // The CA file is read up front, so an unreadable one fails before any connection is made;
  // without --ca, caFile stays empty.
  const std::string caFile = Value(parsed, "--ca");
  std::string caText;
  if (parsed.values.count("--ca") && !platform::ReadWholeFile(caFile, caText))
    return Failure(err, "the CA file '" + caFile + "' cannot be read");
  // The tool trusts what it is told, never the live.conf of whatever folder it runs in.
  SetTlsCaFile(caFile);
  bool allOk = true;
  // Every URL is checked even after one has failed, and each report is printed and flushed as soon
  // as it is ready.
  for (const std::string& url : parsed.words) {
    const MirrorReport report = CheckMirror(url, options);
    out << FormatMirrorReport(report) << std::flush;
    allOk = allOk && report.Ok();
  }
  // Only faults count against a mirror; notes do not change the exit code.
  return allOk ? kReleaseOk : kReleaseFailed;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command given", kUsage);
  const std::string& command = args[0];
  // Asking for help as the command prints the overview to out with success, whereas an empty
  // command line is a usage error.
  if (command == "-h" || command == "--help" || command == "help") {
    out << kUsage;
    return kReleaseOk;
  }
  struct Command {
    const char* usage;
    std::vector<std::string> withValue;
    std::vector<std::string> flags;
    int (*run)(const Arguments&, std::ostream&, std::ostream&);
  };
  // Each entry lists the options its command accepts; ParseArguments rejects any other option as
  // unknown.
  static const std::map<std::string, Command> commands = {
      {"keygen", {kKeygenUsage, {"-p", "-s"}, {"-W", "-f"}, Keygen}},
      {"sign", {kSignUsage, {"-s", "-m", "-t", "--version", "--file"}, {}, Sign}},
      {"describe", {kDescribeUsage, {"--block-size", "--encoding"}, {}, Describe}},
      {"check", {kCheckUsage, {"--ca", "-P", "-p", "--version", "--package"}, {}, Check}},
      {"keys", {kKeysUsage, {"-o"}, {"-f"}, Keys}},
      {"verify-report", {kVerifyReportUsage, {"-k", "--address", "--signature"}, {}, VerifyReport}},
  };
  auto it = commands.find(command);
  // An unknown command prints the overall usage, not the usage of a command.
  if (it == commands.end()) return Usage(err, "unknown command '" + command + "'", kUsage);
  Arguments parsed;
  std::string why;
  if (!ParseArguments(args, 1, it->second.withValue, it->second.flags, parsed, why))
    return Usage(err, why, it->second.usage);
  // Help is acted on only after the other arguments parsed, and prints only this command's usage.
  if (parsed.help) {
    out << it->second.usage;
    return kReleaseOk;
  }
  return it->second.run(parsed, out, err);
}

}  // namespace

int RunReleaseTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Any exception that escapes a command becomes a kReleaseFailed message; an exception not
  // derived from std::exception gets a message without detail.
  try {
    return Run(args, out, err);
  } catch (const std::exception& e) {
    return Failure(err, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return Failure(err, "unexpected failure");
  }
}
