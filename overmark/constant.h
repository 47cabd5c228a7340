#pragma once
// Fixed values of the extension and of the loopback protocol it speaks.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace overmark::constant {

// The desktop application's endpoint: loopback only, plain HTTP.
inline constexpr const char* kEndpointHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultEndpointPort = 61242;
// Every request ends within this time, connection included.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
// Larger answer bodies are dropped as failed requests.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

inline constexpr const char* kHeartbeatPath = "/heartbeat";
inline constexpr const char* kOverlayStatusPath = "/overlay_status";
inline constexpr const char* kContextMenuPath = "/context_menu";
inline constexpr const char* kRemoteCallPath = "/remote_call";

// The heartbeat loop: next tick this long after the previous one ended.
inline constexpr std::chrono::milliseconds kHeartbeatInterval{1000};
// Pause between withdrawing the watched folders and giving them back.
inline constexpr std::chrono::microseconds kBadgeRefreshPause{500};

inline constexpr const char* kToolbarItemName = "Corvane";
inline constexpr const char* kToolbarItemToolTip = "Corvane";

}  // namespace overmark::constant
