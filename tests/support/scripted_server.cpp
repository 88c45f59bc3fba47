// Starting and stopping the scripted tile server, and reading its report.
#include "scripted_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zts_test {

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

/// Starts a program; with `quiet`, what it writes goes nowhere.
int Spawn(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

int WaitFor(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string TileServerScript() {
    return ZTS_TILE_SERVER;
}

std::string ServerReport::Request::Header(const std::string& name) const {
    for (const auto& h : headers) {
        if (Lower(h.first) == Lower(name)) return h.second;
    }
    return std::string();
}

std::vector<std::string> ServerReport::Paths() const {
    std::vector<std::string> paths;
    for (const Request& r : requests) paths.push_back(r.path);
    return paths;
}

Certificate MakeCertificate(const std::string& folder, const std::string& name) {
    Certificate c;
    c.cert = (fs::path(folder) / (name + ".pem")).string();
    c.key = (fs::path(folder) / (name + ".key")).string();
    fs::create_directories(folder);
    int pid = Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                     "-keyout", c.key, "-out", c.cert, "-batch"},
                    true);
    if (pid < 0) throw std::runtime_error("openssl cannot be started");
    int status = WaitFor(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(c.cert)) {
        throw std::runtime_error("openssl made no certificate in " + folder);
    }
    return c;
}

ScriptedServer::ScriptedServer(const std::string& script, const Certificate* tls) {
    static std::atomic<int> counter{0};
    fs::path folder = fs::temp_directory_path() /
                      ("zts-server-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(folder);
    fs::create_directories(folder);
    folder_ = folder.string();
    std::ofstream(folder / "script.json", std::ios::binary) << script;

    std::vector<std::string> args = {"/usr/bin/python3", TileServerScript(),
                                     "--script",         (folder / "script.json").string(),
                                     "--report",         (folder / "report.json").string(),
                                     "--port-file",      (folder / "port").string()};
    if (tls != nullptr) {
        args.insert(args.end(), {"--cert", tls->cert, "--key", tls->key});
    }
    pid_ = Spawn(args);
    if (pid_ < 0) throw std::runtime_error("the scripted tile server cannot be started");
    for (int k = 0; k < 1000 && port_ == 0; ++k) {
        std::string text = ReadText(folder / "port");
        if (!text.empty()) {
            port_ = std::stoi(text);
            break;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the scripted tile server ended at its start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) {
        Stop();
        throw std::runtime_error("the scripted tile server gave no port");
    }
    url_ = std::string(tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

ScriptedServer::~ScriptedServer() {
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void ScriptedServer::Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    WaitFor(pid_);
    pid_ = -1;
}

ServerReport ScriptedServer::Finish() {
    Stop();
    ServerReport report;
    report.text = ReadText(fs::path(folder_) / "report.json");
    if (report.text.empty()) throw std::runtime_error("the scripted tile server wrote no report");
    nlohmann::json doc = nlohmann::json::parse(report.text);
    for (const auto& r : doc["requests"]) {
        ServerReport::Request request;
        request.method = r["method"].get<std::string>();
        request.path = r["path"].get<std::string>();
        request.status = r["status"].get<int>();
        for (const auto& h : r["headers"].items()) {
            request.headers.emplace_back(h.key(), h.value().get<std::string>());
        }
        report.requests.push_back(std::move(request));
    }
    report.unexpected = doc["unexpected"].size();
    report.unused = doc["unused"].size();
    report.connections = doc["connections"].get<size_t>();
    report.mostAtOnce = doc["most_at_once"].get<size_t>();
    return report;
}

}  // namespace zts_test
