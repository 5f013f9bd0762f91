#include "black_screen.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "support/json.hpp"
#include "test_util.hpp"
#include "types.hpp"

using namespace orvella;
using namespace orvella::testing;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// PNG fixtures, encoded by libspng from samples in the file's own layout

using Samples = std::array<uint16_t, 4>;  // the channels of one pixel as stored (palette: index)

struct PngFixture {
  uint32_t width = 8;
  uint32_t height = 8;
  uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR;
  uint8_t bitDepth = 8;
  bool interlaced = false;
  std::vector<std::array<uint8_t, 4>> palette;  // RGBA; alpha below 255 goes into tRNS
  std::optional<Samples> transparentKey;        // tRNS of grey (first) or truecolour pictures
  std::function<Samples(uint32_t x, uint32_t y)> pixel;
};

int channelsOf(uint8_t colorType) {
  switch (colorType) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_INDEXED:
      return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    default:
      return 4;
  }
}

// The rows as libspng's encoder takes them: samples packed most significant bit first below 8
// bits, 16-bit samples in host order.
std::string rawRows(const PngFixture& s) {
  const int channels = channelsOf(s.colorType);
  const size_t rowBits = static_cast<size_t>(s.width) * channels * s.bitDepth;
  const size_t rowBytes = (rowBits + 7) / 8;
  std::string raw(rowBytes * s.height, '\0');
  for (uint32_t y = 0; y < s.height; ++y) {
    auto* row = reinterpret_cast<uint8_t*>(raw.data() + y * rowBytes);
    size_t bit = 0;
    for (uint32_t x = 0; x < s.width; ++x) {
      const Samples px = s.pixel(x, y);
      for (int c = 0; c < channels; ++c, bit += s.bitDepth) {
        if (s.bitDepth == 16) {
          std::memcpy(row + bit / 8, &px[c], 2);
        } else if (s.bitDepth == 8) {
          row[bit / 8] = static_cast<uint8_t>(px[c]);
        } else {
          row[bit / 8] |= static_cast<uint8_t>(px[c] << (8 - s.bitDepth - bit % 8));
        }
      }
    }
  }
  return raw;
}

std::string encodePNG(const PngFixture& s) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{s.width,
                 s.height,
                 s.bitDepth,
                 s.colorType,
                 0,
                 0,
                 static_cast<uint8_t>(s.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE)};
  spng_set_ihdr(ctx, &ihdr);
  spng_trns trns{};
  bool withTrns = false;
  if (!s.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(s.palette.size());
    for (size_t i = 0; i < s.palette.size(); ++i) {
      plte.entries[i] = {s.palette[i][0], s.palette[i][1], s.palette[i][2], 255};
      trns.type3_alpha[i] = s.palette[i][3];
      if (s.palette[i][3] != 255) trns.n_type3_entries = static_cast<uint32_t>(i + 1), withTrns = true;
    }
    spng_set_plte(ctx, &plte);
  }
  if (s.transparentKey) {
    trns.gray = (*s.transparentKey)[0];
    trns.red = (*s.transparentKey)[0];
    trns.green = (*s.transparentKey)[1];
    trns.blue = (*s.transparentKey)[2];
    withTrns = true;
  }
  if (withTrns) spng_set_trns(ctx, &trns);
  std::string raw = rawRows(s);
  std::string out;
  const int rc = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc == 0) {
    size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (buf) out.assign(static_cast<char*>(buf), len);
    std::free(buf);
  } else {
    ADD_FAILURE() << "spng_encode_image: " << spng_strerror(rc);
  }
  spng_ctx_free(ctx);
  return out;
}

PngFixture uniform(uint8_t colorType, uint8_t bitDepth, Samples px) {
  PngFixture s;
  s.colorType = colorType;
  s.bitDepth = bitDepth;
  s.pixel = [px](uint32_t, uint32_t) { return px; };
  return s;
}

std::string verdict(const Result<bool>& r) {
  if (!r) return "error: " + r.error().text();
  return *r ? "black" : "not black";
}

Result<bool> judge(const TempRoot& dir, const PngFixture& fixture) {
  const std::string file = dir / "capture.png";
  put(file, encodePNG(fixture));
  return pngIsMostlyBlack(file);
}

// ---------------------------------------------------------------------------------------------
// The darkness rule and the grid

TEST(DarknessRule, ChannelsBelowTenAfterPremultiplication) {
  struct Case {
    const char* name;
    uint16_t r, g, b, a;
    bool dark;
  };
  constexpr uint16_t kOpaque = 0xffff;
  const Case cases[] = {
      {"8-bit (9,9,9)", 9 * 257, 9 * 257, 9 * 257, kOpaque, true},
      {"8-bit (10,0,0)", 10 * 257, 0, 0, kOpaque, false},
      {"8-bit (0,10,0)", 0, 10 * 257, 0, kOpaque, false},
      {"8-bit (0,0,10)", 0, 0, 10 * 257, kOpaque, false},
      {"16-bit 2559 (high byte 9)", 2559, 2559, 2559, kOpaque, true},
      {"16-bit 2560 (high byte 10)", 0, 0, 2560, kOpaque, false},
      {"white at alpha 9/255", 0xffff, 0xffff, 0xffff, 9 * 257, true},
      {"white at alpha 10/255", 0xffff, 0xffff, 0xffff, 10 * 257, false},
      {"white fully transparent", 0xffff, 0xffff, 0xffff, 0, true},
      // 20 * 257 * 128 * 257 / 65535 = 2580: high byte 10; 19 gives 2451: 9.
      {"(20,20,20) at alpha 128", 20 * 257, 20 * 257, 20 * 257, 128 * 257, false},
      {"(19,19,19) at alpha 128", 19 * 257, 19 * 257, 19 * 257, 128 * 257, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isDarkPixel(c.r, c.g, c.b, c.a), c.dark) << c.name;
}

TEST(DarknessRule, EveryColourTypeAndBitDepthOfAPicture) {
  using C = uint8_t;
  struct Case {
    const char* name;
    PngFixture fixture;
    bool black;
  };
  auto paletted = [](uint8_t depth, std::vector<std::array<uint8_t, 4>> palette, uint16_t index) {
    PngFixture s = uniform(SPNG_COLOR_TYPE_INDEXED, depth, {index});
    s.palette = std::move(palette);
    return s;
  };
  auto keyed = [](uint8_t colorType, uint8_t depth, Samples px, Samples key) {
    PngFixture s = uniform(colorType, depth, px);
    s.transparentKey = key;
    return s;
  };
  const C rgb = SPNG_COLOR_TYPE_TRUECOLOR, rgba = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, grey = SPNG_COLOR_TYPE_GRAYSCALE,
          greyA = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const std::vector<std::array<uint8_t, 4>> palette = {
      {9, 9, 9, 255}, {10, 0, 0, 255}, {255, 255, 255, 9}, {255, 255, 255, 10}};
  std::vector<Case> cases = {
      {"RGB 8 (9,9,9)", uniform(rgb, 8, {9, 9, 9}), true},
      {"RGB 8 (10,0,0)", uniform(rgb, 8, {10, 0, 0}), false},
      {"RGB 8 (0,0,10)", uniform(rgb, 8, {0, 0, 10}), false},
      {"RGBA 8 (9,9,9) opaque", uniform(rgba, 8, {9, 9, 9, 255}), true},
      {"RGBA 8 white at alpha 9", uniform(rgba, 8, {255, 255, 255, 9}), true},
      {"RGBA 8 white at alpha 10", uniform(rgba, 8, {255, 255, 255, 10}), false},
      {"RGB 16 2559", uniform(rgb, 16, {2559, 2559, 2559}), true},
      {"RGB 16 2560 red", uniform(rgb, 16, {2560, 0, 0}), false},
      {"RGBA 16 white at alpha 2559", uniform(rgba, 16, {65535, 65535, 65535, 2559}), true},
      {"RGBA 16 white at alpha 2560", uniform(rgba, 16, {65535, 65535, 65535, 2560}), false},
      {"grey 8 9", uniform(grey, 8, {9}), true},
      {"grey 8 10", uniform(grey, 8, {10}), false},
      {"grey 16 2559", uniform(grey, 16, {2559}), true},
      {"grey 16 2560", uniform(grey, 16, {2560}), false},
      {"grey 1 0", uniform(grey, 1, {0}), true},
      {"grey 1 1 (white)", uniform(grey, 1, {1}), false},
      {"grey 4 1 (17)", uniform(grey, 4, {1}), false},
      {"grey+alpha 8 white at alpha 9", uniform(greyA, 8, {255, 9}), true},
      {"grey+alpha 8 white at alpha 10", uniform(greyA, 8, {255, 10}), false},
      {"grey+alpha 16 white at alpha 2559", uniform(greyA, 16, {65535, 2559}), true},
      {"grey+alpha 16 white at alpha 2560", uniform(greyA, 16, {65535, 2560}), false},
      {"palette 8 (9,9,9)", paletted(8, palette, 0), true},
      {"palette 8 (10,0,0)", paletted(8, palette, 1), false},
      {"palette 8 white, tRNS 9", paletted(8, palette, 2), true},
      {"palette 8 white, tRNS 10", paletted(8, palette, 3), false},
      {"palette 2 (9,9,9)", paletted(2, palette, 0), true},
      {"palette 2 (10,0,0)", paletted(2, palette, 1), false},
      {"palette 4 white, tRNS 9", paletted(4, palette, 2), true},
      {"palette 1 (10,0,0)", paletted(1, {{10, 0, 0, 255}, {0, 0, 0, 255}}, 0), false},
      {"RGB 8 white as the transparent key", keyed(rgb, 8, {255, 255, 255}, {255, 255, 255}), true},
      {"RGB 8 white, another key", keyed(rgb, 8, {255, 255, 255}, {255, 255, 254}), false},
      {"grey 8 white as the transparent key", keyed(grey, 8, {255}, {255}), true},
  };
  // Interlaced pictures arrive in passes; each pass must be sampled at the right places.
  for (uint8_t depth : {8, 16}) {
    const uint16_t full = depth == 8 ? 255 : 65535, nine = depth == 8 ? 9 : 2559;
    for (uint32_t side : {1u, 5u, 13u, 33u}) {
      PngFixture s = uniform(rgb, depth, {nine, nine, nine});
      s.width = side;
      s.height = side + 3;
      s.interlaced = true;
      cases.push_back({"interlaced, dark", s, true});
      // One bright pixel on the grid of a picture of fewer than 50 samples is more than 2 %; one
      // off the grid is never looked at. Grid pixels come from the first three passes.
      if (DarkSampleGrid::forImage(s.width, s.height)->total() >= 50) continue;
      const std::pair<uint32_t, uint32_t> onGrid[] = {{0, 0}, {4, 0}, {0, 4}, {4, 4}, {8, 8}, {8, 4}};
      const std::pair<uint32_t, uint32_t> offGrid[] = {{2, 0}, {0, 2}, {1, 1}, {6, 4}};
      for (bool grid : {true, false}) {
        for (auto [bx, by] : grid ? std::span<const std::pair<uint32_t, uint32_t>>(onGrid)
                                  : std::span<const std::pair<uint32_t, uint32_t>>(offGrid)) {
          const uint32_t x = bx, y = by;
          if (x >= s.width || y >= s.height) continue;
          PngFixture bright = s;
          bright.pixel = [=](uint32_t px, uint32_t py) {
            return px == x && py == y ? Samples{full, 0, 0} : Samples{nine, nine, nine};
          };
          cases.push_back({grid ? "interlaced, one bright grid pixel" : "interlaced, one bright pixel off the grid",
                           bright, !grid});
        }
      }
    }
  }
  TempRoot dir;
  for (const auto& c : cases) {
    auto got = judge(dir, c.fixture);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.black) << c.name << " (" << c.fixture.width << "x" << c.fixture.height << ")";
  }
}

TEST(DarkGrid, NinetyEightPercentOfTheGridSamplesIsBlack) {
  // 40x40: a grid of 10 x 10 samples. Bright pixels off the grid are never looked at.
  auto picture = [](int brightOnGrid, int brightOffGrid) {
    PngFixture s = uniform(SPNG_COLOR_TYPE_TRUECOLOR, 8, {0, 0, 0});
    s.width = s.height = 40;
    s.pixel = [=](uint32_t x, uint32_t y) {
      const bool onGrid = x % 4 == 0 && y % 4 == 0;
      const int index = static_cast<int>(onGrid ? (y / 4) * 10 + x / 4 : y * 40 + x);
      const bool bright = onGrid ? index < brightOnGrid : index < brightOffGrid;
      return bright ? Samples{200, 200, 200} : Samples{3, 3, 3};
    };
    return s;
  };
  struct Case {
    int onGrid, offGrid;
    bool black;
  };
  const Case cases[] = {{0, 0, true}, {2, 0, true}, {3, 0, false}, {2, 1000, true}, {100, 0, false}};
  TempRoot dir;
  for (const auto& c : cases) {
    auto got = judge(dir, picture(c.onGrid, c.offGrid));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.black) << c.onGrid << " bright on the grid, " << c.offGrid << " off it";
  }

  // The counting itself, sample by sample: 98 of 100 dark is black, and the moment a third
  // bright sample arrives the answer is settled.
  auto grid = DarkSampleGrid::forImage(40, 40);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->total(), 100u);
  for (int i = 0; i < 2; ++i) grid->addSample(0xffff, 0xffff, 0xffff, 0xffff);
  EXPECT_FALSE(grid->certainlyNotBlack());
  for (int i = 0; i < 98; ++i) grid->addSample(0, 0, 0, 0xffff);
  EXPECT_EQ(verdict(grid->black()), "black");
  auto three = DarkSampleGrid::forImage(40, 40);
  for (int i = 0; i < 3; ++i) three->addSample(0xffff, 0, 0, 0xffff);
  EXPECT_TRUE(three->certainlyNotBlack());
  EXPECT_EQ(verdict(three->black()), "not black");
  // A picture smaller than the grid step still has its top left pixel.
  EXPECT_EQ(DarkSampleGrid::forImage(1, 1)->total(), 1u);
  EXPECT_EQ(DarkSampleGrid::forImage(5, 9)->total(), 2u * 3u);
}

// A picture of noise: a bright band at the top, dark below it; the file cut in half.
TEST(DarkGrid, DecidesNotBlackBeforeTheEndButBlackNeedsTheWholePicture) {
  auto noisy = [](uint32_t brightRows) {
    PngFixture s = uniform(SPNG_COLOR_TYPE_TRUECOLOR, 8, {});
    s.width = 256;
    s.height = 512;
    s.pixel = [brightRows](uint32_t x, uint32_t y) {
      uint32_t h = (x * 2654435761u) ^ (y * 40503u + 12345u);
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      const uint16_t base = y < brightRows ? 100 : 0, span = y < brightRows ? 150 : 10;
      return Samples{static_cast<uint16_t>(base + h % span), static_cast<uint16_t>(base + (h >> 8) % span),
                     static_cast<uint16_t>(base + (h >> 16) % span)};
    };
    return s;
  };
  TempRoot dir;
  const std::string file = dir / "capture.png";
  for (uint32_t brightRows : {0u, 16u}) {
    const std::string png = encodePNG(noisy(brightRows));
    put(file, png);
    EXPECT_EQ(verdict(pngIsMostlyBlack(file)), brightRows == 0 ? "black" : "not black") << brightRows;
    put(file, png.substr(0, png.size() / 2));
    auto cut = pngIsMostlyBlack(file);
    if (brightRows == 0) {
      ASSERT_FALSE(cut) << "a dark picture cut short was judged";
      EXPECT_EQ(cut.error().text().rfind("watchdog: PNG decode fehlgeschlagen: ", 0), 0u) << cut.error().text();
    } else {
      // The first 16 rows settle it; what follows is never read.
      EXPECT_EQ(verdict(cut), "not black");
    }
  }
}

TEST(DarkGrid, SizeAndDecodeErrors) {
  for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 10}, {10, 0}, {-1, 5}}) {
    auto grid = DarkSampleGrid::forImage(w, h);
    ASSERT_FALSE(grid);
    EXPECT_EQ(grid.error().text(), fmt::format("watchdog: ungültige Bildgröße {}x{}", w, h));
  }

  TempRoot dir;
  const std::string missing = dir / "missing.png";
  auto none = pngIsMostlyBlack(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "watchdog: PNG nicht lesbar: open " + missing + ": no such file or directory");

  std::string zeroWidth = encodePNG(uniform(SPNG_COLOR_TYPE_TRUECOLOR, 8, {0, 0, 0}));
  zeroWidth.replace(16, 4, std::string(4, '\0'));  // IHDR width (the checksum no longer fits either)
  std::string wrongChecksum = encodePNG(uniform(SPNG_COLOR_TYPE_TRUECOLOR, 8, {0, 0, 0}));
  wrongChecksum[29] = static_cast<char>(wrongChecksum[29] ^ 1);  // IHDR checksum
  const std::pair<const char*, std::string> broken[] = {
      {"empty file", ""},
      {"text", "this is no picture\n"},
      {"JPEG", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11)},
      {"only the signature", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"IHDR width 0", zeroWidth},
      {"IHDR checksum wrong", wrongChecksum},
  };
  for (const auto& [name, bytes] : broken) {
    put(dir / "capture.png", bytes);
    auto got = pngIsMostlyBlack(dir / "capture.png");
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text().rfind("watchdog: PNG decode fehlgeschlagen: ", 0), 0u)
        << name << ": " << got.error().text();
    EXPECT_GT(got.error().text().size(), std::string("watchdog: PNG decode fehlgeschlagen: ").size()) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// The mpv IPC exchange

// A stand-in mpv JSON IPC server: one connection; records the bytes of the request line, then
// plays its part.
class MpvServer {
 public:
  struct Script {
    bool writeFile = true;
    std::vector<std::string> lines;            // written after the request, each as it is
    std::chrono::milliseconds linesAfter{0};   // pause before the lines
    std::chrono::milliseconds holdOpen{3000};  // the connection stays open this long after them
  };

  MpvServer(std::string socketPath, Script script)
      : script_(std::move(script)),
        server_([this](int conn) { serve(conn); }, LoopbackServer::Options().atUnixPath(std::move(socketPath)).withBacklog(4)) {
    if (!server_.ok()) ADD_FAILURE() << "listen on the mpv socket";
  }
  ~MpvServer() { stop_ = true; }

  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  void serve(int conn) {
    // One connection is served; a later one is held unanswered, as by a server that accepted once.
    if (server_.connections() > 1) {
      while (!stop_) std::this_thread::sleep_for(10ms);
      return;
    }
    std::string got;
    char c;
    while (got.find('\n') == std::string::npos && ::read(conn, &c, 1) == 1) got += c;
    {
      std::lock_guard lk(mu_);
      request_ = got;
    }
    auto req = parseJSON(got);
    if (script_.writeFile && req && req->contains("command") && (*req)["command"].size() == 2)
      put((*req)["command"][1].get<std::string>(), "not judged here");
    std::this_thread::sleep_for(script_.linesAfter);
    for (const auto& line : script_.lines) (void)!::send(conn, line.data(), line.size(), MSG_NOSIGNAL);
    const auto until = std::chrono::steady_clock::now() + script_.holdOpen;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }

  Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards request_
  std::string request_;
  LoopbackServer server_;  // last: its thread ends before the members it uses
};

TEST(MpvScreenshot, ReplyRules) {
  TempRoot dir;
  const std::string sock = dir / "mpv.sock";
  const std::string file = dir / "shot.png";
  const std::string success = R"({"request_id":0,"error":"success","data":null})"
                              "\n";
  const std::string event = R"({"event":"playback-restart"})"
                            "\n";
  struct Case {
    const char* name;
    MpvServer::Script script;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"success", {true, {success}}, ""},
      {"success, but no file",
       {false, {success}},
       "mpv Screenshot-Datei nicht vorhanden: stat " + file + ": no such file or directory"},
      {"another error",
       {false,
        {R"({"error":"property unavailable"})"
         "\n"}},
       "mpv Screenshot-Fehler: property unavailable"},
      {"events before the error reply",
       {false,
        {event, event,
         R"({"request_id":0,"error":"error running command"})"
         "\n"}},
       "mpv Screenshot-Fehler: error running command"},
      {"events before the success reply, in pieces",
       {true,
        {event, R"({"error":)",
         R"("success"})"
         "\n"}},
       ""},
      {"blank and foreign lines before the error",
       {false,
        {"\n", "  \r\n", "mpv starting\n",
         R"( {"error":"bad"} )"
         "\n"}},
       "mpv Screenshot-Fehler: bad"},
      {"an empty error text ends the reading",
       {true,
        {R"({"error":""})"
         "\n",
         R"({"error":"late"})"
         "\n"}},
       ""},
      {"a broken JSON line ends the reading",
       {true,
        {"{not json\n", R"({"error":"late"})"
                        "\n"}},
       ""},
      {"a reply without error or event ends the reading",
       {true,
        {R"({"data":1})"
         "\n",
         R"({"error":"late"})"
         "\n"}},
       ""},
      {"the connection closes without a reply", {true, {}, 0ms, 0ms}, ""},
  };
  for (const auto& c : cases) {
    ::unlink(file.c_str());
    MpvServer server(sock, c.script);
    const auto began = std::chrono::steady_clock::now();
    auto got = mpvScreenshotToFile(sock, file);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(server.request(), R"({"command":["screenshot-to-file",")" + file + "\"]}\n") << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
    // Every case here answers (or closes) at once: none waits out the 2 s.
    EXPECT_LT(took, 1500ms) << c.name;
  }
}

TEST(MpvScreenshot, NoReplyWithinTwoSecondsAndNoSocket) {
  TempRoot dir;
  const std::string sock = dir / "mpv.sock";
  const std::string file = dir / "shot.png";
  {
    // The file is written, the reply comes too late to count: after 2 s the file decides.
    MpvServer server(sock, {true,
                            {R"({"error":"too late"})"
                             "\n"},
                            3000ms,
                            500ms});
    const auto began = std::chrono::steady_clock::now();
    auto got = mpvScreenshotToFile(sock, file);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 2900ms);
  }
  ::unlink(sock.c_str());
  auto missing = mpvScreenshotToFile(sock, file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "mpv IPC nicht erreichbar (Socket " + sock + "): dial unix " + sock +
                                        ": connect: no such file or directory");
}

// ---------------------------------------------------------------------------------------------
// The loop's state rules

struct FakeMedia final : MediaControl {
  void stopAllMedia(const Context&) override {}
  std::string getListPlaying() override {
    std::lock_guard lk(mu);
    return playing;
  }
  std::mutex mu;
  std::string playing = "image";
};

// Writes a uniform RGB picture of the current colour, or fails.
struct FakeGrabber final : ScreenGrabber {
  Status runGrabberScreenshot(const std::string& file) override {
    const int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    {
      std::lock_guard lk(mu);
      calls.push_back(std::chrono::steady_clock::now());
      files.push_back(file);
    }
    std::this_thread::sleep_for(nextDelay.exchange(0ms));
    --running;
    if (failWith) return fail(*failWith);
    put(file, encodePNG(uniform(SPNG_COLOR_TYPE_TRUECOLOR, 8, colour)));
    return ok();
  }
  Samples colour{0, 0, 0};
  std::optional<std::string> failWith;
  std::atomic<std::chrono::milliseconds> nextDelay{0ms};
  std::atomic<int> running{0}, maxRunning{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;
  std::vector<std::string> files;
};

struct FakeLink final : GatewayLink {
  Status sendMessage(const Message& msg) override {
    if (!live) return fail("not connected");
    sent.push_back(msg);
    return ok();
  }
  bool hasLiveConnection() const override { return live; }
  void setConnected(bool value) override { live = value; }
  bool live = true;
  std::vector<Message> sent;
};

class WatchdogLoop : public ::testing::Test {
 protected:
  Config configWith(int32_t threshold) {
    Config c;
    c.DeviceID = "pi-1";
    c.WdBlackScreen = threshold;
    return c;
  }
  void SetUp() override { std::filesystem::create_directories(paths.tmpDir); }

  std::vector<std::string> watchdogLines() {
    std::vector<std::string> out;
    const std::string text = log.text();
    size_t at = 0;
    while (at < text.size()) {
      const size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      // Without the date and time.
      if (line.size() > 20 && line.find("Watchdog") != std::string::npos) out.push_back(line.substr(20));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  TempRoot root;
  Paths paths = Paths::under(root.path());
  ConfigStore config{configWith(10), paths, ""};
  FakeMedia media;
  FakeGrabber grabber;
  FakeLink link;
  ShutdownFlag shutdown;
  LogCapture log;
  boost::asio::io_context loop;
  BlackScreenWatchdog watchdog{loop, config, paths, "pi-1", link, media, grabber, shutdown};
  const Clock::time_point t0 = Clock::now();
};

std::string alarmLine(int seconds) {
  return fmt::format("Watchdog Schwarzer Bildschirm: Bildschirm seit {} Sekunden schwarz, sende Alarm...", seconds);
}
const std::string kResetLine = "Watchdog Schwarzer Bildschirm: Bildschirm wieder aktiv – Alarm zurückgesetzt";

TEST_F(WatchdogLoop, OneAlarmPerBlackPeriodAndANewOneAfterThePictureCameBack) {
  for (int s : {0, 5, 10, 15, 20}) {
    watchdog.check(t0 + std::chrono::seconds(s));
    // The capture never outlives its analysis.
    EXPECT_FALSE(std::filesystem::exists(paths.watchdogCapture)) << s;
    EXPECT_EQ(link.sent.size(), s < 10 ? 0u : 1u) << s;
  }
  EXPECT_EQ(grabber.files, std::vector<std::string>(5, paths.watchdogCapture));
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].Type, "black_screen");
  EXPECT_EQ(link.sent[0].Data, R"({"deviceId":"pi-1","sinceSeconds":10,"thresholdSeconds":10})");
  EXPECT_EQ(watchdog.state().blackSince, t0);
  EXPECT_TRUE(watchdog.state().alarmSent);

  grabber.colour = {10, 0, 0};
  watchdog.check(t0 + 25s);
  EXPECT_FALSE(watchdog.state().blackSince);
  EXPECT_FALSE(watchdog.state().alarmSent);
  grabber.colour = {9, 9, 9};
  for (int s : {30, 35, 40, 45}) watchdog.check(t0 + std::chrono::seconds(s));
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[1].Data, R"({"deviceId":"pi-1","sinceSeconds":10,"thresholdSeconds":10})");

  // The picture comes back after the second alarm; then a black period too short for an alarm
  // ends silently.
  grabber.colour = {200, 200, 200};
  watchdog.check(t0 + 50s);
  grabber.colour = {0, 0, 0};
  watchdog.check(t0 + 55s);
  grabber.colour = {200, 200, 200};
  watchdog.check(t0 + 60s);
  EXPECT_EQ(watchdogLines(), (std::vector<std::string>{alarmLine(10), kResetLine, alarmLine(10), kResetLine}));
}

TEST_F(WatchdogLoop, NothingPlayingResetsWithoutCapturing) {
  watchdog.check(t0);
  watchdog.check(t0 + 5s);
  media.playing = "";
  watchdog.check(t0 + 10s);
  EXPECT_EQ(grabber.calls.size(), 2u);
  EXPECT_FALSE(watchdog.state().blackSince);
  media.playing = "mixed";
  watchdog.check(t0 + 15s);
  watchdog.check(t0 + 20s);
  EXPECT_TRUE(link.sent.empty()) << "the black period started again at 15 s";
  watchdog.check(t0 + 25s);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].Data, R"({"deviceId":"pi-1","sinceSeconds":10,"thresholdSeconds":10})");
}

TEST_F(WatchdogLoop, AFailedSendIsRetriedAtTheNextBlackCheck) {
  link.live = false;
  for (int s : {0, 5, 10, 15}) watchdog.check(t0 + std::chrono::seconds(s));
  EXPECT_FALSE(watchdog.state().alarmSent);
  link.live = true;
  watchdog.check(t0 + 20s);
  watchdog.check(t0 + 25s);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].Data, R"({"deviceId":"pi-1","sinceSeconds":20,"thresholdSeconds":10})");
  const std::string failed =
      "Watchdog Schwarzer Bildschirm: Senden des Alarms fehlgeschlagen: nicht verbunden – BlackScreen-Alert kann "
      "nicht gesendet werden";
  EXPECT_EQ(watchdogLines(), (std::vector<std::string>{alarmLine(10), failed, alarmLine(15), failed, alarmLine(20)}));
}

TEST_F(WatchdogLoop, AFailedCaptureKeepsTheStateAndTheThresholdIsReadAtEachCheck) {
  watchdog.check(t0);
  grabber.failWith = "sudo sceneclip: exit status 1";
  watchdog.check(t0 + 5s);
  EXPECT_EQ(watchdog.state().blackSince, t0);
  grabber.failWith.reset();

  config.updateConfig([](Config& c) { c.WdBlackScreen = 12; });
  watchdog.check(t0 + 10s);
  EXPECT_TRUE(link.sent.empty());
  watchdog.check(t0 + 15s);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].Data, R"({"deviceId":"pi-1","sinceSeconds":15,"thresholdSeconds":12})");
  EXPECT_EQ(watchdogLines().at(0),
            "Watchdog Schwarzer Bildschirm: Screenshot/Analyse fehlgeschlagen: sudo sceneclip: exit status 1");
}

TEST_F(WatchdogLoop, AVideoIsCapturedThroughMpv) {
  media.playing = "video";
  {
    // mpv writes no PNG here: the analysis fails, after the exchange went through the socket.
    MpvServer server(paths.mpvSocket, {true,
                                       {R"({"error":"success"})"
                                        "\n"}});
    auto got = watchdog.isScreenMostlyBlack("video");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().rfind("watchdog: PNG decode fehlgeschlagen: ", 0), 0u) << got.error().text();
    EXPECT_EQ(server.request(), R"({"command":["screenshot-to-file",")" + paths.watchdogCapture + "\"]}\n");
  }
  EXPECT_FALSE(std::filesystem::exists(paths.watchdogCapture));
  // No player serves the socket (a video from the video command): every check fails, no alarm.
  for (int s : {0, 5, 10, 15}) watchdog.check(t0 + std::chrono::seconds(s));
  EXPECT_TRUE(grabber.calls.empty());
  EXPECT_TRUE(link.sent.empty());
  EXPECT_FALSE(watchdog.state().blackSince);
  const auto lines = watchdogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "Watchdog Schwarzer Bildschirm: Screenshot/Analyse fehlgeschlagen: mpv IPC nicht erreichbar "
            "(Socket " +
                paths.mpvSocket + "): dial unix " + paths.mpvSocket + ": connect: no such file or directory");
}

TEST_F(WatchdogLoop, DisabledBelowOne) {
  for (int32_t threshold : {0, -5}) {
    config.updateConfig([&](Config& c) { c.WdBlackScreen = threshold; });
    ASSERT_TRUE(log.clear());
    const auto began = std::chrono::steady_clock::now();
    (void)watchdog.startBlackScreenWatchdog(Context::background());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(watchdogLines(),
              std::vector<std::string>{"Watchdog Schwarzer Bildschirm deaktiviert (wdBlackScreen <= 0)"});
  }
  EXPECT_TRUE(grabber.calls.empty());
}

TEST(WatchdogTicks, NeverOverlapNorMadeUpAndEndWithTheContextOrShutdown) {
  TempRoot root;
  const Paths paths = Paths::under(root.path());
  std::filesystem::create_directories(paths.tmpDir);
  Config cfg;
  cfg.WdBlackScreen = 30;
  ConfigStore config(cfg, paths, "");
  FakeMedia media;
  FakeGrabber grabber;
  FakeLink link;
  ShutdownFlag shutdown;
  LogCapture log;
  constexpr auto kPeriod = 100ms;
  boost::asio::io_context loop;
  LoopThread loopThread(loop);
  BlackScreenWatchdog watchdog(loop, config, paths, "pi-1", link, media, grabber, shutdown, kPeriod);

  // The first check takes four and a half periods.
  grabber.nextDelay = 450ms;
  Context ctx = Context::withCancel(Context::background());
  auto ticks = watchdog.startBlackScreenWatchdog(ctx);
  ASSERT_TRUE(ticks);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(grabber.mu);
    return grabber.calls.size() >= 6;
  }));
  ctx.cancel();
  ASSERT_TRUE(ticks->awaitEnd(10s));
  EXPECT_EQ(grabber.maxRunning.load(), 1);
  {
    std::lock_guard lk(grabber.mu);
    // After the long check one tick is due at once; the four it missed are not made up: no two
    // checks in a row follow each other closely.
    int quick = 0;
    for (size_t i = 1; i < grabber.calls.size(); ++i) {
      const bool close = grabber.calls[i] - grabber.calls[i - 1] < kPeriod / 2;
      EXPECT_FALSE(close && quick > 0) << "checks " << i - 1 << " and " << i;
      quick = close ? quick + 1 : 0;
    }
  }
  EXPECT_NE(log.text().find("Watchdog Schwarzer Bildschirm aktiv: Schwellwert 30 Sekunden\n"), std::string::npos);
  EXPECT_NE(log.text().find("Watchdog Schwarzer Bildschirm beendet (Shutdown)\n"), std::string::npos);

  // The shutdown flag ends the loop at its next tick, without a line.
  ASSERT_TRUE(log.clear());
  shutdown.setShuttingDown(true);
  const size_t before = grabber.calls.size();
  ticks = watchdog.startBlackScreenWatchdog(Context::background());
  ASSERT_TRUE(ticks);
  ASSERT_TRUE(ticks->awaitEnd(10s));
  EXPECT_EQ(grabber.calls.size(), before);
  EXPECT_EQ(log.text().find("beendet"), std::string::npos) << log.text();
}

}  // namespace

TEST(MpvProperties, OneRoundOfFourQuestions) {
  TempRoot dir;
  const std::string sock = dir / "mpv.sock";
  EXPECT_EQ(mpvGetPropertyLine("time-pos", 1), R"({"command":["get_property","time-pos"],"request_id":1})"
                                               "\n");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    MpvProperties::Reach reach;
    std::optional<double> timePos, duration;
    bool paused, idle;
  };
  const Case cases[] = {
      {"all four, in any order, events between",
       {R"({"data":false,"request_id":4,"error":"success"})"
        "\n",
        R"({"event":"tick"})"
        "\n",
        R"({"data":12.5,"request_id":1,"error":"success"})"
        "\n{\"data\":30,\"request_id\":2,\"error\":\"success\"}\n",
        R"({"data":true,"request_id":3,"error":"success"})"
        "\n"},
       MpvProperties::Reach::Answered,
       12.5,
       30.0,
       true,
       false},
      {"no file: values unavailable",
       {R"({"request_id":1,"error":"property unavailable"})"
        "\n"
        R"({"request_id":2,"error":"property unavailable"})"
        "\n"
        R"({"data":false,"request_id":3,"error":"success"})"
        "\n"
        R"({"data":true,"request_id":4,"error":"success"})"
        "\n"},
       MpvProperties::Reach::Answered,
       std::nullopt,
       std::nullopt,
       false,
       true},
      {"half a round is no answer",
       {R"({"data":12.5,"request_id":1,"error":"success"})"
        "\n",
        R"({"data":1,"request_id":9,"error":"success"})"
        "\n"},
       MpvProperties::Reach::NoAnswer,
       12.5,
       std::nullopt,
       false,
       false},
  };
  for (const auto& c : cases) {
    MpvServer server(sock, {false, c.lines});
    const auto began = std::chrono::steady_clock::now();
    const MpvProperties got = queryMpvProperties(sock, 400ms);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(server.request(), R"({"command":["get_property","time-pos"],"request_id":1})"
                                "\n")
        << c.name;
    EXPECT_EQ(got.reach, c.reach) << c.name;
    EXPECT_EQ(got.timePos, c.timePos) << c.name;
    EXPECT_EQ(got.duration, c.duration) << c.name;
    EXPECT_EQ(got.paused, c.paused) << c.name;
    EXPECT_EQ(got.idle, c.idle) << c.name;
    if (c.reach == MpvProperties::Reach::Answered) {
      EXPECT_LT(took, 300ms) << c.name;
    } else {
      EXPECT_GE(took, 400ms) << c.name;
    }
  }
  ::unlink(sock.c_str());
  EXPECT_EQ(queryMpvProperties(sock).reach, MpvProperties::Reach::NoSocket);
}
