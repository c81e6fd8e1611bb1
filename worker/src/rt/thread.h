// Detached, named native threads.
#pragma once

#include <functional>
#include <string>

namespace nesko::rt {

// Starts `body` on a new detached thread named `name`, cut to the 15 bytes
// Linux keeps of a thread name. False when the thread could not be started.
bool spawn_detached(std::string name, std::function<void()> body);

}  // namespace nesko::rt
