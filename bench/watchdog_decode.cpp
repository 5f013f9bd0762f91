// Cost of the black-screen watchdog's judgement of one capture against a bare libspng decode of the
// same file, in the same run.
//
// Two 1920x1080 RGB captures, made deterministically and compressed with libspng's defaults (zlib's
// default level, adaptive filters), as a screen-grab tool writes them: a photo-like picture (smooth
// gradients, soft shapes and sensor-like noise) and a black one. Each is judged by
// pngIsMostlyBlack and decoded whole by libspng (to RGBA8, the watchdog's own output format, and
// to the file's own format without conversion), alternating, median of the rounds.
// Goals: black frame <= 1.1x the bare decode, photo-like frame <= 0.2x (the early decision).
//
//   bench_watchdog_decode [rounds]
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/unit/test_util.hpp"
#include "black_screen.hpp"

using namespace orvella;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

std::string encodeRGB(const std::vector<uint8_t>& rgb) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{kWidth, kHeight, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, SPNG_INTERLACE_NONE};
  spng_set_ihdr(ctx, &ihdr);
  std::string out;
  if (int rc = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    std::fprintf(stderr, "encode: %s\n", spng_strerror(rc));
    std::exit(1);
  }
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  out.assign(static_cast<char*>(buf), len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

// A landscape-like picture: a sky gradient over a darker ground, a sun and two soft hills, with
// noise of a few levels per channel as a camera leaves it.
std::vector<uint8_t> photoLike() {
  std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
  uint32_t seed = 0x9e3779b9u;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 24) % 13) - 6;
  };
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const double fx = x / double(kWidth), fy = y / double(kHeight);
      const double hill = 0.62 + 0.08 * std::sin(fx * 5.0) + 0.05 * std::sin(fx * 13.0 + 1.0);
      double r, g, b;
      if (fy < hill) {
        r = 90 + 110 * fy;
        g = 140 + 80 * fy;
        b = 235 - 40 * fy;
        const double sun = std::hypot(fx - 0.72, (fy - 0.22) * 0.56);
        if (sun < 0.08)
          r = g = 250, b = 215;
        else if (sun < 0.16)
          r += (0.16 - sun) * 500, g += (0.16 - sun) * 350;
      } else {
        const double depth = (fy - hill) / (1.0 - hill);
        r = 70 + 40 * std::sin(fx * 31.0) * (1 - depth) + 30 * depth;
        g = 120 - 50 * depth + 15 * std::sin(fx * 47.0 + fy * 19.0);
        b = 50 + 20 * depth;
      }
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
      p[0] = static_cast<uint8_t>(std::clamp(r + noise(), 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(g + noise(), 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(b + noise(), 0.0, 255.0));
    }
  }
  return rgb;
}

// The bare decode: the whole picture into one buffer.
bool bareDecode(const std::string& path, int format) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, f);
  size_t len = 0;
  bool done = spng_decoded_image_size(ctx, format, &len) == 0;
  if (done) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[len]);
    done = spng_decode_image(ctx, out.get(), len, format, 0) == 0;
  }
  spng_ctx_free(ctx);
  std::fclose(f);
  return done;
}

double seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  orvella::testing::TempRoot dir("orvella-bench-watchdog");
  struct Frame {
    const char* name;
    std::string path;
    bool black;
    double goal;
  };
  std::vector<Frame> frames = {{"photo-like", dir / "photo.png", false, 0.2}, {"black", dir / "black.png", true, 1.1}};
  orvella::testing::put(frames[0].path, encodeRGB(photoLike()));
  orvella::testing::put(frames[1].path, encodeRGB(std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 3, 0)));

  std::printf("watchdog judgement vs bare libspng decode, %ux%u RGB, median of %d rounds\n", kWidth, kHeight, rounds);
  bool allMet = true;
  for (const auto& frame : frames) {
    std::vector<double> judged, rgba8, native;
    for (int i = 0; i < rounds; ++i) {
      auto t = BenchClock::now();
      auto verdict = pngIsMostlyBlack(frame.path);
      judged.push_back(seconds(BenchClock::now() - t));
      if (!verdict || *verdict != frame.black) {
        std::fprintf(stderr, "%s: wrong verdict\n", frame.name);
        return 1;
      }
      t = BenchClock::now();
      if (!bareDecode(frame.path, SPNG_FMT_RGBA8)) return 1;
      rgba8.push_back(seconds(BenchClock::now() - t));
      t = BenchClock::now();
      if (!bareDecode(frame.path, SPNG_FMT_PNG)) return 1;
      native.push_back(seconds(BenchClock::now() - t));
    }
    const double j = median(judged), b8 = median(rgba8), bn = median(native);
    const double ratio = j / b8;
    const bool met = ratio <= frame.goal;
    allMet = allMet && met;
    std::printf(
        "%-10s file %7zu bytes  judged %7.2f ms  bare RGBA8 %7.2f ms  bare native %7.2f ms  ratio %.3fx "
        "(vs native %.3fx)  goal <= %.1fx: %s\n",
        frame.name, orvella::testing::slurp(frame.path).size(), j * 1e3, b8 * 1e3, bn * 1e3, ratio, j / bn, frame.goal,
        met ? "met" : "MISSED");
  }
  return allMet ? 0 : 2;
}
