// What a relay command asks of a relay; shared by the board service and the front
// doors, so that neither needs the other's header for it.
#pragma once

namespace mqtt_bridge {

enum class RelayAction { Off, On, Toggle };

} // namespace mqtt_bridge
