// Work that waits for a page to be drawn: the start-up after a page's first frame and the
// notices shown after the frame in which their cause changed.
#pragma once

#include <functional>

class QQuickItem;

namespace lumro {

// Runs fn once after the next frame of the item's window (waiting for the window when the
// item has none yet); not at all when the item goes first.
void afterNextFrame(QQuickItem* item, std::function<void()> fn);

} // namespace lumro
