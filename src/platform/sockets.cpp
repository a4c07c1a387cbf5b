// What the two socket implementations share: IP addresses between their bytes and their text.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/sockets.h"

namespace platform {

std::string ip_address_bytes(const void* socket_address, size_t length) {
    const auto* any = static_cast<const sockaddr*>(socket_address);
    if (length >= sizeof(sockaddr_in) && any->sa_family == AF_INET) {
        const auto* in = static_cast<const sockaddr_in*>(socket_address);
        return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (length >= sizeof(sockaddr_in6) && any->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const sockaddr_in6*>(socket_address);
        return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
    return {};
}

std::string ip_address_text(std::string_view bytes) {
    char text[64] = {};
    if (bytes.size() != 4 && bytes.size() != 16) return {};
    const int family = bytes.size() == 4 ? AF_INET : AF_INET6;
    if (!::inet_ntop(family, bytes.data(), text, sizeof text)) return {};
    return text;
}

std::string ip_address_from_text(const std::string& text) {
    unsigned char bytes[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<const char*>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<const char*>(bytes), 16);
    return {};
}

}  // namespace platform
