// The backend's playlist answers (the first byte picks the HTTP status), file keys, and the stored
// playlist file.
#include "fuzz_util.hpp"
#include "playlist_sync.hpp"

using namespace orvella;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::scratchDir();
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 200, 204, 304, 404, 500};
  const int status = fuzz::pickStatus(data[0], kStatuses);
  const std::string_view body = fuzz::asText(data + 1, size - 1);
  (void)playlistHashFromResponse(status, body);
  auto metadata = playlistMetadataFromResponse(status, body);
  if (auto items = playlistFromResponse(status, body)) {
    for (const auto& item : *items) (void)extractFileName(item.FileKey);
    (void)missingPlaylistFiles(fuzz::scratchDir(), *items);
    if (auto text = encodeLocalPlaylist(*items, metadata ? *metadata : std::nullopt,
                                        std::chrono::system_clock::time_point{})) {
      (void)decodeLocalPlaylist(*text);
    }
  }
  (void)defaultPlaylistFromResponse(status, body);
  (void)extractFileName(body);
  (void)decodeLocalPlaylist(body);
  return 0;
}
