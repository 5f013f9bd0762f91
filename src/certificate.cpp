#include "certificate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace orvella {
namespace {

constexpr std::string_view kDefaultDirName = "default";

// Length of the UTF-8 sequence at s[i], or 1 for a byte that does not start a valid one, so
// that one character, however many bytes it takes, becomes one "_", while every byte of a
// malformed sequence (overlong forms, surrogates, values above U+10FFFF) counts on its own.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  // The range the second byte must fall in; the later bytes are plain continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 1;
  for (std::size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string sanitizeDirName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out.push_back(c);
      ++i;
    } else {
      out.push_back('_');
      i += utf8Length(name, i);
    }
  }
  return out;
}

// Host and port of an address; host empty when the address names none.
struct HostAndPort {
  std::string host;
  std::string port;
  bool usable = true;
};

HostAndPort splitURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {"", "", false};
  const auto& u = *parsed;
  // After an authority the path must be empty or begin with "/"; this parser otherwise takes the
  // rest of an invalid port ("gw:8443x", "gw:port") as a path instead of rejecting the address.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return {"", "", false};
  HostAndPort hp;
  std::string hostText = u.host_address();
  const std::string port = u.has_port() ? std::string(u.port()) : std::string();
  // The authority without user information: host and, when given, ":" and the port.
  std::string authority = std::string(u.encoded_host()) + (u.has_port() ? ":" + port : "");
  if (authority.empty()) return {"", "", false};
  hp.host = hostText.empty() ? authority : hostText;
  hp.port = port;
  return hp;
}

HostAndPort splitBareAddress(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  HostAndPort hp;
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("]:"); close != std::string_view::npos) {
      hp.host = std::string(text.substr(1, close - 1));
      hp.port = std::string(text.substr(close + 2));
    } else {
      if (text.back() == ']') text.remove_suffix(1);
      if (!text.empty() && text.front() == '[') text.remove_prefix(1);
      hp.host = std::string(text);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    hp.host = std::string(text.substr(0, colon));
    hp.port = std::string(text.substr(colon + 1));
  } else {
    hp.host = std::string(text);
  }
  return hp;
}

// Lexical clean-up of a path as Go's filepath.Clean does it: no repeated or trailing "/",
// no "." elements, ".." resolved against the element before it.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// The directory part of a path, as Go's filepath.Dir gives it.
std::string dirPart(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace

std::string certsDirForGateway(std::string_view gatewayAddress, const std::string& baseDir) {
  const std::string_view text = trimASCIISpace(gatewayAddress);
  if (text.empty()) return joinPath(baseDir, kDefaultDirName);

  HostAndPort hp = text.find("://") != std::string_view::npos ? splitURL(text) : splitBareAddress(text);
  if (!hp.usable) return joinPath(baseDir, kDefaultDirName);
  if (hp.host.empty()) hp.host = kDefaultDirName;

  std::string name = hp.host;
  if (!hp.port.empty() && hp.port != "443") name += "_" + hp.port;
  name = sanitizeDirName(name);
  // "." and ".." survive the character rule but would name the base directory or its parent,
  // so an address like ".." could place the identity files outside the store.
  if (name.empty() || name == "." || name == "..") name = kDefaultDirName;
  return joinPath(baseDir, name);
}

void ensureCertPathsInGatewaySubdir(Config& cfg, const Paths& paths) {
  if (cfg.GatewayURL.empty()) return;
  const std::string flatDir = cleanPath(paths.certsBaseDir);
  const bool anyFlat =
      dirPart(cfg.CertFile) == flatDir || dirPart(cfg.KeyFile) == flatDir || dirPart(cfg.CAFile) == flatDir;
  if (!anyFlat) return;
  const std::string dir = certsDirForGateway(cfg.GatewayURL, paths.certsBaseDir);
  cfg.CertFile = joinPath(dir, kDeviceCertName);
  cfg.KeyFile = joinPath(dir, kDeviceKeyName);
  cfg.CAFile = joinPath(dir, kCACertName);
}

Result<bool> migrateFlatCertsToGatewaySubdir(Config& cfg, const Paths& paths) {
  if (cfg.GatewayURL.empty()) return false;

  struct Item {
    const char* name;
    mode_t mode;
  };
  const Item items[] = {{kDeviceCertName, kCertFileMode}, {kDeviceKeyName, kKeyFileMode}, {kCACertName, kCertFileMode}};

  for (const Item& item : items) {
    struct stat st {};
    if (::stat(joinPath(paths.certsBaseDir, item.name).c_str(), &st) != 0) return false;
  }

  const std::string dir = certsDirForGateway(cfg.GatewayURL, paths.certsBaseDir);
  if (auto made = makeDirs(dir, kCertDirMode); !made) return tl::unexpected(made.error());

  for (const Item& item : items) {
    auto content = readFile(joinPath(paths.certsBaseDir, item.name));
    if (!content) return tl::unexpected(content.error());
    if (auto written = writeFileAtomic(joinPath(dir, item.name), *content, item.mode); !written)
      return tl::unexpected(written.error());
  }

  cfg.CertFile = joinPath(dir, kDeviceCertName);
  cfg.KeyFile = joinPath(dir, kDeviceKeyName);
  cfg.CAFile = joinPath(dir, kCACertName);

  // The copies are complete and durable; a flat file that stays behind is harmless, because a
  // complete set is needed for another migration and that would copy the same content again.
  for (const Item& item : items) ::unlink(joinPath(paths.certsBaseDir, item.name).c_str());

  logf("Zertifikate von {} nach {} migriert", paths.certsBaseDir, dir);
  return true;
}

bool hasCertificates(const Config& cfg, const Context& ctx) {
  for (const std::string* file : {&cfg.CertFile, &cfg.KeyFile, &cfg.CAFile}) {
    struct stat st {};
    // Only absence counts here; a file that cannot be examined for another reason is left to
    // the key check, which then fails on it.
    if (::stat(file->c_str(), &st) != 0 && errno == ENOENT) return false;
  }
  if (validateKeyCertificatePair(cfg, ctx)) return true;
  logLine("⚠️  Key und Zertifikat passen nicht zusammen - Zertifikate werden als ungültig betrachtet");
  return false;
}

bool validateKeyCertificatePair(const Config& cfg, const Context& ctx) {
  auto key = readFile(cfg.KeyFile);
  if (!key) return false;
  if (std::string_view(*key).starts_with(kTPMKeyReferencePrefix)) return true;

  auto modulus = [&](std::vector<std::string> argv) -> std::optional<std::string> {
    ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.output = ProcessOptions::Output::Separate;
    ProcessResult result = runProcess(opts, ctx);
    if (!result.started || result.error) return std::nullopt;
    return result.out;
  };
  auto certModulus = modulus({"openssl", "x509", "-noout", "-modulus", "-in", cfg.CertFile});
  if (!certModulus) return false;
  auto keyModulus = modulus({"openssl", "rsa", "-noout", "-modulus", "-in", cfg.KeyFile});
  if (!keyModulus) return false;
  return *certModulus == *keyModulus;
}

// ---- validity and renewal schedule ----

namespace {

Result<WallTime> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return fail("invalid certificate time");
  const time_t secs = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace

Result<CertificateValidity> certificateValidityFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("failed to read certificate: out of memory");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ERR_clear_error();
  if (!cert) return fail("failed to decode certificate PEM");
  auto from = asn1Time(X509_get0_notBefore(cert.get()));
  if (!from) return tl::unexpected(from.error());
  auto until = asn1Time(X509_get0_notAfter(cert.get()));
  if (!until) return tl::unexpected(until.error());
  return CertificateValidity{*from, *until};
}

Result<CertificateValidity> readCertificateValidity(const std::string& certPath) {
  auto pem = readFile(certPath);
  if (!pem) return fail("failed to read certificate", pem.error());
  return certificateValidityFromPEM(*pem);
}

WallTime agentBuildTime() {
  static const WallTime built = [] {
    // __DATE__ is "Mmm dd yyyy"; the start of that day is a time the build cannot precede.
    static constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string date = __DATE__;
    struct tm tm {};
    const auto pos = std::string_view(kMonths).find(date.substr(0, 3));
    tm.tm_mon = pos == std::string_view::npos ? 0 : static_cast<int>(pos / 3);
    tm.tm_mday = std::atoi(date.substr(4, 2).c_str());
    tm.tm_year = std::atoi(date.substr(7, 4).c_str()) - 1900;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
  }();
  return built;
}

bool clockPlausible(const CertificateValidity& v, WallTime now, WallTime buildTime) {
  return now >= v.notBefore && now >= buildTime;
}

WallTime renewalPoint(const CertificateValidity& v, double draw) {
  const auto life = std::max(v.lifetime(), std::chrono::system_clock::duration::zero());
  const double d = std::clamp(draw, 0.0, 1.0);
  const auto windowStart = v.notAfter - life / 3;
  return windowStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(life / 6 * d);
}

std::chrono::milliseconds renewalRetryDelay(const CertificateValidity& v, WallTime now, double jitter) {
  using std::chrono::milliseconds;
  constexpr milliseconds kMin = std::chrono::seconds(30);
  constexpr milliseconds kMax = std::chrono::hours(6);
  const auto remaining = std::max(std::chrono::duration_cast<milliseconds>(v.notAfter - now), milliseconds::zero());
  const double factor = 0.75 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  const auto delay = milliseconds(static_cast<milliseconds::rep>(static_cast<double>(remaining.count()) / 20 * factor));
  return std::clamp(delay, kMin, kMax);
}

// ---- storing a renewed certificate ----

namespace {

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

std::string nextPath(const std::string& path) { return path + ".next"; }
std::string commitPath(const Config& cfg) { return cfg.CertFile + ".commit"; }

struct CommitRecord {
  std::string certHash;
  std::string caHash;
};

std::optional<CommitRecord> parseCommitRecord(std::string_view text) {
  CommitRecord rec;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("cert ")) rec.certHash = std::string(line.substr(5));
    if (line.starts_with("ca ")) rec.caHash = std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (rec.certHash.size() != 64 || rec.caHash.size() != 64) return std::nullopt;
  return rec;
}

Status renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
  return syncDirectoryOf(to);
}

bool fileHasHash(const std::string& path, const std::string& hash) {
  auto content = readFile(path);
  return content && sha256Hex(*content) == hash;
}

// Moves each staged file whose content is the recorded one into place; a file already in place
// (renamed before the kill) is left.
Status completeCommit(const Config& cfg, const CommitRecord& rec) {
  for (const auto& [path, hash] : {std::pair{cfg.CAFile, rec.caHash}, std::pair{cfg.CertFile, rec.certHash}}) {
    if (fileHasHash(nextPath(path), hash)) {
      if (auto st = renameInto(nextPath(path), path); !st) return st;
    } else if (!fileHasHash(path, hash)) {
      return fail(fmt::format("renewed certificate pair incomplete: {} has neither the old nor the new content", path));
    }
  }
  return removeFileDurable(commitPath(cfg));
}

}  // namespace

Status storeCertificatePair(const Config& cfg, std::string_view certPEM, std::string_view caPEM) {
  if (auto st = writeFileAtomic(nextPath(cfg.CertFile), certPEM, kCertFileMode); !st)
    return fail("failed to write certificate", st.error());
  if (auto st = writeFileAtomic(nextPath(cfg.CAFile), caPEM, kCertFileMode); !st)
    return fail("failed to write CA certificate", st.error());
  const std::string record = fmt::format("cert {}\nca {}\n", sha256Hex(certPEM), sha256Hex(caPEM));
  if (auto st = writeFileAtomic(commitPath(cfg), record, kCertFileMode); !st)
    return fail("failed to commit certificate pair", st.error());
  auto rec = parseCommitRecord(record);
  if (!rec) return fail("failed to commit certificate pair: digest unavailable");
  return completeCommit(cfg, *rec);
}

Result<bool> recoverCertificatePair(const Config& cfg) {
  for (const std::string& path : {cfg.CertFile, cfg.CAFile, nextPath(cfg.CertFile), nextPath(cfg.CAFile), commitPath(cfg)})
    removeAbandonedAtomicWrites(path);
  int err = 0;
  auto record = readFile(commitPath(cfg), &err);
  if (record) {
    if (auto rec = parseCommitRecord(*record)) {
      if (auto st = completeCommit(cfg, *rec); !st) return tl::unexpected(st.error());
      logf("Zertifikatserneuerung nach Abbruch abgeschlossen: {}", cfg.CertFile);
      return true;
    }
  }
  // No commit record: whatever was staged never counted.
  bool changed = record.has_value();
  for (const std::string& path : {nextPath(cfg.CertFile), nextPath(cfg.CAFile), commitPath(cfg)}) {
    if (!fileExists(path)) continue;
    changed = true;
    if (auto st = removeFileDurable(path); !st) return tl::unexpected(st.error());
  }
  return changed;
}

}  // namespace orvella
