#pragma once

namespace platform {

// The desktop's default alert sound.
void MessageBeep();

} // namespace platform
