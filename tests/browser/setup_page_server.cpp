// The real setup service against a fake cloud, for the page's tests in a browser.
//
//   setup_page_server --scenario normal|markup|empty|fallback [--api-url v1|v1-slash|bare-slash]
//
// Prints "READY <setup port> <cloud base URL>" once it serves, "DONE" when the page has ended
// the setup run, and exits when its standard input closes. The cloud's log-in answers by
// e-mail address (password "clave-91" where one is checked):
//   ana@example.com      success
//   mensaje@example.com  401 {"message": ...}
//   marcado@example.com  401 with markup in `error`
//   lento@example.com    401 {"error": ...} after 1.5 s
//   anything else        401 {"error": "Credenciales inválidas"}
#include <cloud_server.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "config/base_dir.h"
#include "modules/setup_wizard/setup_wizard_service.h"

namespace {

using nlohmann::json;

const char* const MARKUP = "<img src=x onerror=\"window.__pwned=1\">";

struct Scenario {
    std::vector<PrinterRecord> printers;
    std::string account_name = "Panadería Ñandú";
    setup_wizard::ComputerIdentity identity{"caja-01", "Linux 6.1.0-21-amd64"};
    bool sync_refused = false;
};

bool make_scenario(const std::string& name, Scenario& s) {
    const std::vector<PrinterRecord> office = {
        {"HP_LaserJet_Oficina", "HP LaserJet Oficina", "network", "linux", std::nullopt},
        {"EPSON_TM_T20_Caja", "Epson TM-T20 Caja", "usb", "linux", std::nullopt},
    };
    if (name == "normal") {
        s.printers = office;
    } else if (name == "markup") {
        s.printers = {{"Etiquetas", MARKUP, "usb", "linux", std::nullopt}};
        s.account_name = "<b>Cuenta</b> & <i>Cía</i>";
        s.identity = {"<img src=x onerror=\"window.__pwned=2\">", "Linux </div><b>6.1</b>"};
    } else if (name == "empty") {
    } else if (name == "fallback") {
        s.printers = office;
        s.sync_refused = true;
    } else {
        return false;
    }
    return true;
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario_name = "normal", api_form = "v1";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--scenario") scenario_name = argv[i + 1];
        if (flag == "--api-url") api_form = argv[i + 1];
    }
    Scenario scenario;
    if (!make_scenario(scenario_name, scenario)) {
        std::cerr << "unknown scenario " << scenario_name << "\n";
        return 2;
    }

    // The settings file the connections write goes to a directory of its own.
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "setup-page-XXXXXX").string();
    if (!mkdtemp(dir_template.data())) return 1;
    const std::filesystem::path dir = dir_template;
    const config::ScopedBaseDirForTesting base_dir(dir);

    devcloud::CloudServer cloud;
    cloud.start();
    const std::string token = "tok-browser-1";
    cloud.add_agent(token, "Caja 1");
    const std::string account_name = scenario.account_name;
    cloud.on(
        "POST", "/api/v1/auth/agent-login",
        [&cloud, token, account_name](const httplib::Request& req, httplib::Response& res) {
            const json body = json::parse(req.body, nullptr, false);
            const std::string email = body.value("email", "");
            const std::string password = body.value("password", "");
            if (email == "ana@example.com" && password == "clave-91") {
                reply(
                    res, 200,
                    {{"agent", {{"id", 1}, {"token", token}, {"name", body.value("name", "")}}},
                     {"account", {{"name", account_name}, {"api_key", "ak_1"}}},
                     {"plan", {{"name", "Pro"}, {"max_jobs_month", 5000}, {"max_printers", 10}}}});
            } else if (email == "mensaje@example.com") {
                reply(res, 401, {{"message", "Credenciales inválidas"}});
            } else if (email == "marcado@example.com") {
                reply(res, 401, {{"error", MARKUP}});
            } else if (email == "lento@example.com") {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                reply(res, 401, {{"error", "Credenciales inválidas"}});
            } else {
                reply(res, 401, {{"error", "Credenciales inválidas"}});
            }
        });
    if (scenario.sync_refused) {
        devcloud::Fault f;
        f.status = 404;
        f.body = R"({"error":"no encontrado"})";
        cloud.set_fault("POST", "/api/v1/agents/.*/printers", f);
    }

    std::string api_url = cloud.api_url();
    if (api_form == "v1-slash") api_url += "/";
    if (api_form == "bare-slash") api_url = cloud.base_url() + "/";

    setup_wizard::SetupService::Config config;
    config.api_url = api_url;
    config.port = 0;
    config.identity = scenario.identity;
    config.list_printers = [printers = scenario.printers] { return printers; };
    setup_wizard::SetupService service(std::move(config));
    if (!service.listen()) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    service.serve();
    std::cout << "READY " << service.port() << " " << cloud.base_url() << std::endl;

    std::thread([&service] {
        if (service.wait_done(std::chrono::hours(1))) std::cout << "DONE" << std::endl;
    }).detach();

    // Until whoever started it goes away.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    service.stop();
    cloud.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::_Exit(0);
}
