#include "certificate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <vector>

#include "support/fileutil.hpp"
#include "support/log.hpp"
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

}  // namespace orvella
