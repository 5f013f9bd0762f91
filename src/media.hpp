#pragma once
// Player processes and the slideshow player's command socket.
#include <string>

#include "support/error.hpp"
#include "support/paths.hpp"

namespace orvella {

// Writes {"command":NAME} and a line feed to the slideshow player's command socket in one write.
// Fails with the connection error when the player is not running or the socket is unreachable.
Status sendSlideshowCommand(const Paths& paths, const std::string& name);

}  // namespace orvella
