#pragma once
// The printer record: one local printer as the cloud knows it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

struct PrinterRecord {
    std::string system_name;            // the name the operating system uses; jobs name it
    std::string name;                   // display name
    std::string connection_type;        // "usb" or "network"
    std::string platform;               // "windows", "macos" or "linux"
    std::optional<std::string> driver;  // Windows only

    // Members in the order the cloud expects them.
    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json caps = nlohmann::ordered_json::object();
        caps["platform"] = platform;
        if (driver) caps["driver"] = *driver;
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["system_name"] = system_name;
        j["name"] = name;
        j["connection_type"] = connection_type;
        j["capabilities"] = std::move(caps);
        return j;
    }
    bool operator==(const PrinterRecord&) const = default;
};
