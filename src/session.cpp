// The gateway session: connection attempts, registration, reconnect back-off and message handling.
#include "session.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "addressing.hpp"
#include "certificate.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "playlist_sync.hpp"
#include "remote_config.hpp"
#include "support/valuetext.hpp"
#include "support/httpclient.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/procfs.hpp"
#include "support/task.hpp"
#include "support/text.hpp"
#include "support/wsclient.hpp"
#include "tls_config.hpp"
#include "vpn.hpp"
#include "envelope.hpp"

namespace orvella {

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A heartbeat in progress finishes within this (the CPU window and the bounded queries); the
// connection's end or shutdown never waits longer for its loop.
constexpr auto kHeartbeatEndLimit = std::chrono::seconds(15);
// How long closing waits for frames still queued for writing.
constexpr auto kFlushBeforeCloseLimit = std::chrono::seconds(2);

// What each message does while the gateway is slow to read (the lanes of the outgoing queue):
// answers to the gateway's own messages are never held back by results; the periodic state
// replaces its own older copy that is still waiting; everything else (command results, proof of
// play, alerts, registration) waits its turn in order, within the queue's byte bound.
struct LaneRule {
  std::string_view type;
  SendLane lane;
};
constexpr LaneRule kLanes[] = {
    {"pong", SendLane::Reply},
    {"ack", SendLane::Reply},
    {"update_config_result", SendLane::Reply},
    {"heartbeat", SendLane::Latest},
    {"listPlaying", SendLane::Latest},
};

OutgoingFrame outgoingFrame(const std::string& type, std::string text) {
  OutgoingFrame frame;
  frame.text = std::move(text);
  for (const LaneRule& rule : kLanes) {
    if (rule.type == type) {
      frame.lane = rule.lane;
      if (rule.lane == SendLane::Latest) frame.slot = type;
      break;
    }
  }
  return frame;
}

}  // namespace

HardwareFacts readHardwareFacts(const Paths& paths) {
  HardwareFacts hw;
  if (auto cpuinfo = readFile(paths.cpuinfoFile)) {
    int processors = 0;
    std::string firstModel, boardModel;
    for (const CpuinfoLine& l : cpuinfoLines(*cpuinfo)) {
      if (l.key == "processor") {
        ++processors;
      } else if (l.key == "model name" && processors == 1 && firstModel.empty()) {
        firstModel = l.value;
      } else if (l.key == "Model") {
        boardModel = l.value;
      }
    }
    if (processors > 0) {
      hw.cores = processors;
      hw.cpu = firstModel.empty() ? boardModel : firstModel;
    }
  }
  if (auto meminfo = readFile(paths.meminfoFile)) {
    if (auto kib = meminfoKiB(*meminfo, "MemTotal")) hw.ramMiB = static_cast<int64_t>(*kib * 1024 / 1048576);
  }
  {
    std::ifstream in(paths.osReleaseFile);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ID=", 0) == 0) {
        std::string v = std::string(trimASCIISpace(line.substr(3)));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        hw.platform = v;
        break;
      }
    }
  }
  return hw;
}

json buildRegisterData(const std::string& deviceID_, const Config& cfg, const std::string& ip, const HardwareFacts& hw,
                       const VPNStatus& vpn, bool tpm) {
  json hardware = json::object();
  if (deviceID_.rfind("pi-", 0) == 0) hardware["serialNumber"] = deviceID_.substr(3);
  if (hw.cores) {
    hardware["cores"] = *hw.cores;
    hardware["cpu"] = hw.cpu;
  }
  if (hw.ramMiB) hardware["ram"] = *hw.ramMiB;
  if (!hw.platform.empty()) hardware["model"] = hw.platform;

  json data = json::object();
  data["deviceId"] = deviceID_;
  data["display"] = cfg.Display;
  data["displayName"] = cfg.DisplayName;
  data["hardware"] = hardware;
  data["ipAddress"] = ip;
  json metadata = json::object();
  addVPNAndTPMMetadata(metadata, vpn, tpm);
  data["metadata"] = std::move(metadata);
  data["softwareVersion"] = cfg.SoftwareVersion;
  return data;
}

Result<RegistrationState> parseBootstrapResponse(std::string_view body) {
  const std::string trimmed = std::string(trimASCIISpace(body));
  auto parsed = parseJSON(body);
  auto parseError = [&](const Error& e) {
    return tl::unexpected(Error::withText(fmt::format("bootstrap parse: {} ({})", e.text(), trimmed), e));
  };
  if (!parsed) return parseError(parsed.error());
  const ordered_json& v = *parsed;
  if (!v.is_object() && !v.is_null())
    return parseError(Error(fmt::format("json: cannot unmarshal {} into bootstrap response", jsonTypeName(v))));
  bool success = false;
  std::string error;
  if (auto st = decodeFields(v, "bootstrap response", {{"success", &success}, {"error", &error}}); !st)
    return parseError(st.error());
  const ordered_json* data = findKey(v, "data");
  if (data && !data->is_null() && !data->is_object())
    return parseError(Error(fmt::format("json: cannot unmarshal {} into bootstrap response field data of type object",
                                        jsonTypeName(*data))));
  RegistrationState state;
  if (data && data->is_object()) {
    if (auto st = decodeFields(*data, "bootstrap data",
                               {{"registered", &state.registered},
                                {"requestPending", &state.pending},
                                {"requestId", &state.requestID}});
        !st)
      return parseError(st.error());
  }
  if (success && data && data->is_object()) return state;
  if (!error.empty()) return fail("bootstrap error: " + error);
  return fail("bootstrap failed");
}

Result<ordered_json> decodePreviewSignal(const std::string& type, std::string_view data) {
  if (data.empty()) return fail("unexpected end of JSON input");
  auto parsed = parseJSON(data);
  if (!parsed) return tl::unexpected(parsed.error());
  if (parsed->is_null()) return ordered_json::object();
  if (!parsed->is_object()) return fail(fmt::format("json: cannot unmarshal {} into {}", jsonTypeName(*parsed), type));
  // An answer's texts must be strings; a candidate may be any JSON value.
  if (type == "preview_answer") {
    for (const char* key : {"sdp", "sdpType"}) {
      if (auto s = decodeString(*parsed, key, type); !s) return tl::unexpected(s.error());
    }
  }
  return parsed;
}

GatewaySession::GatewaySession(boost::asio::io_context& loop, ConfigStore& config, const Paths& paths,
                               CertificateEnroller& enroller, VpnControl& vpn, PlaybackReportFlusher& playbackReports,
                               PlaylistSyncer& playlists, CommandExecutor& commands, HeartbeatRunner& heartbeats,
                               PreviewSignals& preview)
    : loop_(loop),
      config_(config),
      paths_(paths),
      deviceID_(config.config()->DeviceID),
      enroller_(enroller),
      vpn_(vpn),
      playbackReports_(playbackReports),
      playlists_(playlists),
      commands_(commands),
      heartbeats_(heartbeats),
      preview_(preview) {}

void GatewaySession::setConnected(bool value) {
  std::lock_guard lk(connMutex_);
  connected_ = value;
}

bool GatewaySession::isConnected() const {
  std::lock_guard lk(connMutex_);
  return connected_;
}

bool GatewaySession::hasLiveConnection() const {
  std::lock_guard lk(connMutex_);
  return connected_ && conn_ != nullptr;
}

void GatewaySession::closeConnection() {
  std::shared_ptr<WebSocketConnection> conn;
  {
    std::lock_guard lk(connMutex_);
    conn = std::move(conn_);
  }
  closeAfterFlush(conn);
}

void GatewaySession::disconnect() {
  std::shared_ptr<WebSocketConnection> conn;
  {
    std::lock_guard lk(connMutex_);
    conn = std::move(conn_);
    connected_ = false;
  }
  closeAfterFlush(conn);
}

void GatewaySession::closeAfterFlush(const std::shared_ptr<WebSocketConnection>& conn) {
  if (!conn) return;
  // Before any later connection exists: proof of play keeps what this one may not have delivered.
  playbackReports_.gatewayConnectionEnded();
  // Messages already handed over (an ack, a result, the last playing state at shutdown) go out
  // before the connection closes, unless the peer stopped taking them. The connection is no
  // longer the session's while they do, so nothing new is written behind them. The loop writes
  // them and closes on its own; a caller on another thread (shutdown, which ends the process
  // next) waits for that, bounded, holding nothing.
  if (!loop_.get_executor().running_in_this_thread()) (void)conn->flush(kFlushBeforeCloseLimit);
  conn->closeWhenWritten(kFlushBeforeCloseLimit);
}

Status GatewaySession::send(OutgoingFrame frame, const std::string& what) {
  std::shared_ptr<WebSocketConnection> conn;
  {
    std::lock_guard lk(connMutex_);
    // Before the gateway's "ready" has been read nothing is written on a new connection.
    if (!conn_ || awaitingReady_) return fail("not connected");
    conn = conn_;
  }
  // Never waits: the connection's loop writes the frame.
  Status sent = conn->send(std::move(frame));
  if (!sent && sent.error().is(WebSocketErrc::QueueFull)) logf("⚠️  {} verworfen: {}", what, sent.error().text());
  return sent;
}

Status GatewaySession::sendMessage(const Message& msg) { return send(outgoingFrame(msg.Type, encodeMessage(msg)), msg.Type); }

Status GatewaySession::sendRawText(const std::string& frame) {
  // The preview's signalling answers the gateway's viewer and is small: it does not wait behind
  // results.
  OutgoingFrame out;
  out.text = frame;
  out.lane = SendLane::Reply;
  return send(std::move(out), "preview signalling");
}

Status GatewaySession::sendMessageConfirmed(const Message& msg, std::function<void(bool)> written) {
  std::shared_ptr<WebSocketConnection> conn;
  {
    std::lock_guard lk(connMutex_);
    if (!conn_ || awaitingReady_) return fail("not connected");
    conn = conn_;
  }
  // The barrier follows the frame on the same connection and thread, so it answers for this frame.
  if (Status sent = conn->send(outgoingFrame(msg.Type, encodeMessage(msg))); !sent) return sent;
  conn->whenWritten(std::move(written));
  return ok();
}

bool GatewaySession::awaitMessagesWritten(Clock::duration limit) {
  auto c = connection();
  return c && c->flush(limit);
}

std::shared_ptr<WebSocketConnection> GatewaySession::connection() const {
  std::lock_guard lk(connMutex_);
  return conn_;
}

void GatewaySession::setConnection(std::shared_ptr<WebSocketConnection> c) {
  std::lock_guard lk(connMutex_);
  conn_ = std::move(c);
}

Result<RegistrationState> GatewaySession::ensureRegistrationRequest(const std::string& host, bool local) {
  const auto cfg = config_.config();
  const std::string url = bootstrapBaseURL(host, local, paths_.backendHTTPPort) + "/registration-requests/device";
  ordered_json body = ordered_json::object();
  body["deviceId"] = deviceID_;
  body["displayName"] = cfg->DisplayName;
  body["ipAddress"] = getLocalIP();
  body["softwareVersion"] = cfg->SoftwareVersion;

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeJSON(body);
  req.timeout = 30s;
  req.maxBodyBytes = 2048;
  // Not bound to the run context: a request that was sent is allowed to finish.
  auto resp = httpDo(req, Context::background());
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    Error refused(fmt::format("bootstrap endpoint {} returned {}: {}", url, resp->status, trimASCIISpace(resp->body)));
    if (resp->status >= 500) refused = refused.withCode(HttpErrc::ServerError);
    return tl::unexpected(refused);
  }
  return parseBootstrapResponse(resp->body);
}

Status GatewaySession::connect(const Context& ctx) {
  auto cfg = config_.config();
  const std::string address = std::string(trimASCIISpace(cfg->GatewayURL));
  if (address.empty()) return fail("gateway URL is empty");

  if (!hasCertificates(*cfg)) {
    logLine("⚠️  Keine Zertifikate gefunden - versuche automatische Zertifikatsanfrage...");
    if (auto st = enroller_.requestCertificate(); !st) {
      logf("❌ Zertifikatsanfrage fehlgeschlagen: {}", st.error().text());
      return fail("certificate request failed and certificates are required", st.error());
    }
    logLine("✅ Zertifikate erfolgreich angefordert und gespeichert");
    cfg = config_.config();
    if (!hasCertificates(*cfg)) return fail("certificates were requested but are still not available");
  }
  // Validity logged, an interrupted renewal completed, a due renewal done.
  enroller_.beforeConnect();

  const GatewayEndpoints ep = gatewayEndpoints(address, deviceID_, paths_.backendHTTPPort);
  auto reg = ensureRegistrationRequest(ep.host, ep.local);
  if (!reg) return fail("registration check failed", reg.error());
  if (!reg->registered) {
    if (reg->pending && !reg->requestID.empty())
      return fail(fmt::format("device not registered (pending request: {})", reg->requestID));
    if (reg->pending) return fail("device not registered (pending request)");
    return fail("device not registered");
  }

  auto tls = loadTLSConfig(*cfg, ep.host, ep.local);
  if (!tls) return fail("failed to load TLS config", tls.error());

  const Context dialCtx = Context::withTimeout(ctx, 20s);
  logf("Connecting to {}...", ep.webSocketURL);
  WebSocketDialOptions opts;
  opts.url = ep.webSocketURL;
  opts.loop = &loop_;
  std::shared_ptr<const TLSConfig> tlsConfig = *tls;
  opts.configureContext = [tlsConfig](SSL_CTX* c) { return tlsConfig->applyTo(c); };
  opts.configureConnection = [tlsConfig](SSL* s) { return tlsConfig->applyTo(s); };
  WebSocketRefusal refusal;
  auto conn = dialWebSocket(opts, dialCtx, &refusal);
  if (!conn) {
    // Any HTTP answer to the upgrade is logged, also one with an empty body.
    if (refusal.status != 0) logf("WebSocket dial response: status={} body={}", refusal.status, goQuote(refusal.body));
    const std::string firstError = conn.error().text();
    if (refusal.tlsAlert != TLSAlert::None) enroller_.handshakeRefused(refusal.tlsAlert);
    // The plain fallback would let anyone on the local network pose as the gateway, so it is only
    // tried when the operator has switched on the development setting for local gateways.
    const Error& e = conn.error();
    const bool fallback = cfg->InsecureLocalGateway && !ep.fallbackURL.empty() &&
                          (e.is(TlsErrc::UnexpectedEOF) || e.is(TlsErrc::Failed) || e.is(HttpErrc::UpgradeFailed));
    // A gateway that never answered (or answered with a server error) is told apart from one that
    // refused this device, for what the screen shows meanwhile.
    const auto dialError = [&] {
      const Error wrapped("dial error", conn.error());
      return dialFailureUnreachable(refusal.status, refusal.tlsAlert) ? wrapped.withCode(HttpErrc::Unreachable)
                                                                      : wrapped;
    };
    if (!fallback) return tl::unexpected(dialError());
    logf("⚠️  WSS fehlgeschlagen ({}) – fallback auf {}...", firstError, ep.fallbackURL);
    WebSocketDialOptions plain;
    plain.url = ep.fallbackURL;
    plain.loop = &loop_;
    WebSocketRefusal plainRefusal;
    auto second = dialWebSocket(plain, dialCtx, &plainRefusal);
    if (!second) {
      if (plainRefusal.status != 0)
        logf("WebSocket fallback dial response: status={} body={}", plainRefusal.status, goQuote(plainRefusal.body));
      return tl::unexpected(dialError());
    }
    conn = std::move(second);
  }
  setConnection(*conn);
  logLine("Connected to gateway");
  return ok();
}

Status GatewaySession::waitForReady() {
  std::shared_ptr<WebSocketConnection> conn;
  {
    std::lock_guard lk(connMutex_);
    if (!conn_) return fail("not connected");
    // No other task writes before "ready" has been read; the read itself holds no lock.
    conn = conn_;
    awaitingReady_ = true;
  }
  conn->setReadDeadline(Clock::now() + 5s);
  Result<std::string> frame = conn->readMessage();
  conn->setReadDeadline(std::nullopt);
  {
    std::lock_guard lk(connMutex_);
    awaitingReady_ = false;
  }
  // No "ready" came (none within the limit, or the connection ended first): the gateway did not
  // answer, which the start treats like a gateway not reached.
  if (!frame) return tl::unexpected(Error("failed to receive ready signal", frame.error()).withCode(HttpErrc::Unreachable));
  auto msg = decodeMessage(*frame);
  if (!msg) return fail("failed to parse ready signal", msg.error());
  if (msg->Type == "error" && trimASCIISpace(msg->Error) == "DEVICE_NOT_REGISTERED")
    return fail(SessionErrc::DeviceNotRegistered, "device not registered (server)");
  if (msg->Type != "ready") return fail(fmt::format("expected 'ready' message, got '{}'", msg->Type));

  server_ = RegistrationState{true, false, ""};
  if (!msg->Data.empty()) {
    auto data = parseJSON(msg->Data);
    if (data && (data->is_object() || data->is_null())) {
      auto registered = decodeBool(*data, "registered", "ready");
      auto pending = decodeBool(*data, "requestPending", "ready");
      auto id = decodeString(*data, "requestId", "ready");
      // Only a payload that decodes as a whole is taken.
      if (registered && pending && id) {
        if (*registered) server_.registered = **registered;
        if (*pending) server_.pending = **pending;
        if (*id) server_.requestID = **id;
      }
    }
  }
  logLine("Received ready signal from server");
  return ok();
}

Status GatewaySession::registerDevice() {
  const std::string ip = getLocalIP();
  logf("Registering device {} with IP: {}", deviceID_, ip);
  const auto cfg = config_.config();
  const HardwareFacts hw = readHardwareFacts(paths_);
  const VPNStatus vpn = vpn_.getTailscaleStatus();
  const bool tpm = tpmExists(paths_);
  Message msg = newMessage("register");
  msg.Data = encodeJSON(buildRegisterData(deviceID_, *cfg, ip, hw, vpn, tpm));
  Status sent = sendMessage(msg);
  if (!sent) {
    logf("Registration failed: {}", sent.error().text());
  } else {
    logLine("Registration sent successfully");
  }
  // VPN provisioning starts here in a task of its own after every registration.
  // Its failures are logged by ensureVPNProvisioned itself.
  if (auto started = startTask("vpn-provision", [this] { (void)vpn_.ensureVPNProvisioned(); }); !started)
    logf("VPN-Provisionierung: {}", started.error().text());
  return sent;
}

void GatewaySession::logRegistrationRequest(const std::string& pendingWithID, const std::string& pendingWithoutID) {
  const GatewayHost gw = gatewayHostAndLocal(config_.config()->GatewayURL);
  auto reg = ensureRegistrationRequest(gw.host, gw.local);
  if (!reg) {
    logf("Registrierungs-Anfrage konnte nicht erstellt werden: {}", reg.error().text());
  } else if (reg->pending) {
    if (!reg->requestID.empty()) {
      logLine(fmt::format(fmt::runtime(pendingWithID), reg->requestID));
    } else {
      logLine(pendingWithoutID);
    }
  }
}

namespace {

using State = GatewaySession::State;

struct Transition {
  State from;
  State to;
};

// Every change of the session's state; enter() takes no other. Shutdown (Stopped) is reached from
// every state, and nothing leaves it.
constexpr Transition kTransitions[] = {
    {State::Dialing, State::AwaitingReady},          // dialled
    {State::Dialing, State::BackingOff},             // no certificates, bootstrap refused, dial failed, no task
    {State::AwaitingReady, State::Registering},      // "ready" said registered
    {State::AwaitingReady, State::Dialing},          // no "ready" (or "DEVICE_NOT_REGISTERED"): again at once
    {State::AwaitingReady, State::BackingOff},       // "ready" said not registered: request filed
    {State::Registering, State::FlushingReports},    // "register" sent
    {State::Registering, State::Dialing},            // "register" could not be sent: again at once
    {State::FlushingReports, State::Synchronising},  // pending reports sent
    {State::Synchronising, State::Connected},        // playlist up to date, heartbeat started
    {State::Connected, State::Ending},               // the connection ended
    {State::Ending, State::BackingOff},              // its heartbeat loop has ended
    {State::BackingOff, State::Dialing},             // the wait passed, or a renewed certificate ended it
};

bool allowed(State from, State to) {
  if (from == State::Stopped) return false;
  if (to == State::Stopped) return true;
  for (const Transition& t : kTransitions) {
    if (t.from == from && t.to == to) return true;
  }
  return false;
}

}  // namespace

const char* GatewaySession::stateName(State s) {
  switch (s) {
    case State::Dialing:
      return "dialing";
    case State::AwaitingReady:
      return "awaiting ready";
    case State::Registering:
      return "registering";
    case State::FlushingReports:
      return "flushing reports";
    case State::Synchronising:
      return "synchronising";
    case State::Connected:
      return "connected";
    case State::Ending:
      return "ending";
    case State::BackingOff:
      return "backing off";
    case State::Stopped:
      return "stopped";
  }
  return "?";
}

void GatewaySession::start(const Context& ctx) {
  runCtx_ = ctx;
  // Shutdown reaches the loop through its context: the back-off ends without a further attempt,
  // and no further message is handled, even when one is waiting.
  stopWatch_.emplace(ctx.token(), [this] { asio::post(loop_, [this] { enter(State::Stopped); }); });
  // A renewed certificate is used from the next connection on: a connection with the old one is
  // closed, and a back-off wait (after attempts refused with the old one) ends at once.
  enroller_.watchRenewal(loop_, [this] { asio::post(loop_, [this] { reconnectNow(); }); });
  asio::post(loop_, [this] { dial(); });
}

void GatewaySession::runStep(const char* name, std::function<void()> step, std::function<void()> onFailure) {
  if (auto started = startTask(name, std::move(step)); !started) {
    logf("❌ {}", started.error().text());
    onFailure();
  }
}

void GatewaySession::enter(State next) {
  if (!allowed(state_, next)) {
    if (state_ != State::Stopped) logf("session: no way from {} to {}", stateName(state_), stateName(next));
    return;
  }
  const State previous = state_;
  state_ = next;
  // The back-off's timer belongs to its state.
  if (previous == State::BackingOff) backOff_.cancel();
  switch (next) {
    case State::Dialing:
      return dial();
    case State::Connected:
      return startMessages();
    case State::Ending:
      return endConnection();
    case State::BackingOff:
      return backOff(previous == State::Ending);
    case State::Stopped:
      return stop(previous);
    case State::AwaitingReady:
    case State::Registering:
    case State::FlushingReports:
    case State::Synchronising:
      return;  // steps of the attempt's task, which reports them
  }
}

void GatewaySession::dial() {
  const Context ctx = *runCtx_;
  if (ctx.done()) {
    logLine("Agent run() beendet (Shutdown)");
    return enter(State::Stopped);
  }
  runStep(
      "session",
      [this, ctx] {
        const State outcome = establish(ctx);
        asio::post(loop_, [this, outcome] { attemptEnded(outcome); });
      },
      [this] { enter(State::BackingOff); });
}

void GatewaySession::reached(State step) {
  asio::post(loop_, [this, step] { enter(step); });
}

GatewaySession::State GatewaySession::establish(const Context& ctx) {
  // The heartbeat loop of the last connection has ended before the next one is dialled, so it
  // never sends on a connection it was not started for.
  (void)heartbeats_.awaitHeartbeatLoopEnd(kHeartbeatEndLimit);
  if (auto st = connect(ctx); !st) {
    logf("Connection error: {}", st.error().text());
    if (!std::exchange(firstAttemptDone_, true)) playlists_.firstConnectFailed(st.error(), ctx);
    return State::BackingOff;
  }
  waits_.reset();
  setConnected(true);
  reached(State::AwaitingReady);

  if (auto st = waitForReady(); !st) {
    const bool first = !std::exchange(firstAttemptDone_, true);
    if (st.error().is(SessionErrc::DeviceNotRegistered)) {
      logRegistrationRequest("Registrierungs-Anfrage pending (id={}). Warte auf Genehmigung...",
                             "Registrierungs-Anfrage pending. Warte auf Genehmigung...");
    } else {
      logf("Wait for ready error: {}", st.error().text());
      // A gateway that took the connection but gave no "ready" did not answer: the stored
      // playlist may play meanwhile. Any answer (a "ready" that says the device is not
      // registered, another message) keeps the black screen.
      if (first && st.error().is(HttpErrc::Unreachable)) playlists_.firstConnectFailed(st.error(), ctx);
    }
    disconnect();
    return State::Dialing;
  }
  firstAttemptDone_ = true;

  if (server_.registered) {
    reached(State::Registering);
    if (auto st = registerDevice(); !st) {
      logf("Registration error: {}", st.error().text());
      disconnect();
      return State::Dialing;
    }
    // Reports that waited for a connection go out first, in order of arrival.
    reached(State::FlushingReports);
    playbackReports_.tryFlushPlaybackLogs();
    // The playlist synchronisation runs before any message is read.
    reached(State::Synchronising);
    playlists_.syncAfterConnect(ctx);
    // The heartbeat loop belongs to this connection: it ends with it.
    connectionCtx_ = Context::withCancel(ctx);
    heartbeats_.startHeartbeatLoop(ctx, *connectionCtx_);
    return State::Connected;
  }

  logRegistrationRequest(
      "Gerät ist nicht registriert – Registrierungs-Anfrage ist pending (id={}). Warte auf Genehmigung...",
      "Gerät ist nicht registriert – Registrierungs-Anfrage ist pending. Warte auf Genehmigung...");
  disconnect();
  return State::BackingOff;
}

void GatewaySession::attemptEnded(State outcome) {
  if (state_ == State::Stopped) {
    // Shut down while the attempt ran: a connection it made is not handled any more.
    if (outcome == State::Connected) {
      runStep(
          "session",
          [this] {
            closeConnection();
            connectionEnded();
          },
          [this] { closeConnection(); });
    }
    return;
  }
  enter(outcome);
}

void GatewaySession::backOff(bool afterLost) {
  waits_.setFixed(config_.config()->FixedReconnectWaits);
  backOff_.expires_after(afterLost ? waits_.afterLost() : waits_.afterFailure());
  backOff_.async_wait([this](boost::system::error_code ec) {
    if (ec || state_ != State::BackingOff) return;
    enter(State::Dialing);
  });
}

void GatewaySession::reconnectNow() {
  if (state_ == State::Stopped) return;
  if (state_ == State::BackingOff) return enter(State::Dialing);
  closeConnection();
}

void GatewaySession::startMessages() {
  logLine("💬 messageLoop gestartet");
  std::shared_ptr<WebSocketConnection> c = connection();
  if (!c) {
    setConnected(false);
    return enter(State::Ending);
  }
  c->receive([this](Result<std::string> frame) { onFrame(std::move(frame)); });
}

void GatewaySession::onFrame(Result<std::string> frame) {
  if (state_ != State::Connected) return;
  Result<Message> msg = frame ? decodeMessage(*frame) : tl::unexpected(frame.error());
  if (!msg) {
    logf("WebSocket-Fehler: {}", msg.error().text());
    closeConnection();
    setConnected(false);
    return enter(State::Ending);
  }
  handleMessage(*msg, *runCtx_);
}

void GatewaySession::stop(State previous) {
  backOff_.cancel();
  if (previous != State::Connected) return;
  runStep(
      "session",
      [this] {
        // At shutdown the heartbeat reports the empty playing state; the connection stays open
        // for that last message.
        (void)heartbeats_.awaitHeartbeatLoopEnd(kHeartbeatEndLimit);
        logLine("💬 messageLoop beendet (Shutdown)");
        closeConnection();
        connectionEnded();
      },
      [this] { closeConnection(); });
}

void GatewaySession::endConnection() {
  runStep(
      "session",
      [this] {
        connectionEnded();
        reached(State::BackingOff);
      },
      [this] { enter(State::BackingOff); });
}

void GatewaySession::connectionEnded() {
  if (connectionCtx_) connectionCtx_->cancel();
  (void)heartbeats_.awaitHeartbeatLoopEnd(kHeartbeatEndLimit);
  setConnected(false);
  logLine("Connection lost, reconnecting...");
}

void GatewaySession::sendUpdateConfigResult(bool success, const std::string& error) {
  Message msg = newMessage("update_config_result");
  msg.Success = success;
  msg.Error = error;
  if (auto st = sendMessage(msg); !st) logf("Failed to send update_config_result: {}", st.error().text());
}

void GatewaySession::handleMessage(const Message& msg, const Context& ctx) {
  // Every message type the gateway sends, with its handler; each runs on the loop and hands what
  // waits to a task.
  using Handler = void (GatewaySession::*)(const Message&, const Context&);
  static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
      {"ack", &GatewaySession::onAck},
      {"ping", &GatewaySession::onPing},
      {"error", &GatewaySession::onGatewayError},
      {"command", &GatewaySession::onCommand},
      {"update_config", &GatewaySession::onUpdateConfig},
      {"display_update", &GatewaySession::onDisplayUpdate},
      {"preview_answer", &GatewaySession::onPreviewSignal},
      {"preview_ice", &GatewaySession::onPreviewSignal},
      {"playlist_updated", &GatewaySession::onPlaylistUpdated},
  };
  for (const auto& [type, handler] : kHandlers) {
    if (type == msg.Type) return (this->*handler)(msg, ctx);
  }
  logf("Unknown message type: {}", msg.Type);
}

void GatewaySession::onAck(const Message& msg, const Context&) { logf("Received ACK: {}", msg.MessageID); }

void GatewaySession::onPing(const Message&, const Context&) { (void)sendMessage(newMessage("pong")); }

void GatewaySession::onGatewayError(const Message& msg, const Context&) {
  logf("Error from gateway: {}", msg.Error);
  if (trimASCIISpace(msg.Error) != "REGISTRATION_DELETED") return;
  logLine(
      "Registrierung wurde im Backend gelöscht – WSS wird geschlossen, sofort neue Registrierungs-Anfrage "
      "senden.");
  // Closing the connection (its end then reaches the loop as a failed read) and asking the
  // bootstrap endpoint wait, so they run in a task.
  runStep(
      "session",
      [this] {
        disconnect();
        logRegistrationRequest("Neue Registrierungs-Anfrage gestellt (id={}). Warte auf Genehmigung...",
                               "Neue Registrierungs-Anfrage gestellt. Warte auf Genehmigung...");
      },
      [this] { disconnect(); });
}

void GatewaySession::onCommand(const Message& msg, const Context& ctx) {
  auto cmd = msg.Data.empty() ? Result<Command>(fail("unexpected end of JSON input")) : decodeCommand(msg.Data);
  if (!cmd) {
    logf("Failed to unmarshal command: {}", cmd.error().text());
    return;
  }
  Message ack = newMessage("ack");
  ack.MessageID = msg.MessageID;
  ack.Success = true;
  if (auto st = sendMessage(ack); !st) logf("Failed to send ACK: {}", st.error().text());
  // The command starts here and returns at once: a shell command line is a child of the loop,
  // a handler that blocks runs on the pool. Its result follows in its own time.
  commands_.executeCommand(*cmd, ctx);
}

void GatewaySession::onPreviewSignal(const Message& msg, const Context&) {
  auto decoded = decodePreviewSignal(msg.Type, msg.Data);
  if (!decoded) {
    logf("{} unmarshal: {}", msg.Type, decoded.error().text());
    return;
  }
  if (msg.Type == "preview_answer") {
    const ordered_json* sdp = findKey(*decoded, "sdp");
    preview_.OnPreviewAnswer(sdp && sdp->is_string() ? sdp->get<std::string>() : "");
  } else {
    const ordered_json* candidate = findKey(*decoded, "candidate");
    preview_.OnPreviewICE(candidate ? *candidate : ordered_json());
  }
}

void GatewaySession::onPlaylistUpdated(const Message&, const Context& ctx) {
  logLine("📋 Playlist-Update empfangen - starte Synchronisation...");
  // Each notice starts one synchronisation task; overlapping ones are merged there.
  if (auto started = startTask("playlist-sync", [this, ctx] { playlists_.syncPlaylistAndPlay(ctx); }); !started)
    logf("❌ Playlist-Synchronisation konnte nicht gestartet werden: {}", started.error().text());
}

void GatewaySession::onUpdateConfig(const Message& msg, const Context&) {
  std::optional<json> payload;
  Status decoded = ok();
  if (msg.Data.empty()) {
    decoded = fail("unexpected end of JSON input");
  } else if (auto parsed = parseJSON(msg.Data); !parsed) {
    decoded = tl::unexpected(parsed.error());
  } else if (!parsed->is_object() && !parsed->is_null()) {
    decoded = fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                               jsonTypeName(*parsed)));
  } else if (parsed->is_object()) {
    payload = json::parse(parsed->dump());
  }
  if (!decoded) {
    // Answered in turn: after the answers of updates that are still being written.
    queueConfigWork(nullptr, [this, error = decoded.error()](const Status&) {
      logf("Failed to unmarshal update_config: {}", error.text());
      sendUpdateConfigResult(false, error.text());
    });
    return;
  }
  logf("📝 update_config empfangen: {}", payload ? goJSONValue(*payload) : std::string("map[]"));
  // Reading, writing and syncing the configuration file (and moving certificates) waits for the
  // disk: it runs in a task, the answer comes back here.
  queueConfigWork([this, payload] { return config_.updateConfigFromPayload(payload); },
                  [this](const Status& st) {
                    if (!st) {
                      logf("Fehler beim Aktualisieren der Config: {}", st.error().text());
                      sendUpdateConfigResult(false, st.error().text());
                      return;
                    }
                    sendUpdateConfigResult(true, "");
                    config_.scheduleRestart();
                  });
}

void GatewaySession::onDisplayUpdate(const Message& msg, const Context&) {
  auto display = decodeDisplayUpdate(msg.Data);
  if (!display) {
    logf("Failed to unmarshal display_update: {}", display.error().text());
    return;
  }
  logf("🖥️  Display-Update empfangen: display={}", *display ? std::to_string(**display) : std::string("<nil>"));
  // Writes the orientation and configuration files and tells the player over its socket: in a task.
  queueConfigWork([this, value = *display] { return config_.updateDisplayConfig(value); },
                  [](const Status& st) {
                    if (!st) {
                      logf("Fehler beim Aktualisieren der Display-Config: {}", st.error().text());
                    } else {
                      logLine("✅ Display-Config erfolgreich aktualisiert (Echtzeit)");
                    }
                  });
}

void GatewaySession::queueConfigWork(std::function<Status()> work, std::function<void(const Status&)> answer) {
  configWork_.push_back(ConfigWork{std::move(work), std::move(answer)});
  runConfigWork();
}

void GatewaySession::runConfigWork() {
  while (!configWorkRunning_ && !configWork_.empty()) {
    auto next = std::make_shared<ConfigWork>(std::move(configWork_.front()));
    configWork_.pop_front();
    if (!next->work) {
      next->answer(ok());
      continue;
    }
    configWorkRunning_ = true;
    auto started = startTask("config-update", [this, next] {
      Status st = next->work();
      asio::post(loop_, [this, next, st = std::move(st)] {
        configWorkRunning_ = false;
        next->answer(st);
        runConfigWork();
      });
    });
    if (!started) {
      configWorkRunning_ = false;
      next->answer(tl::unexpected(started.error()));
    }
  }
}

}  // namespace orvella
