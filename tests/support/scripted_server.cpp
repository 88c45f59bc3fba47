// Starting and stopping the scripted tile server, and reading its report.
#include "scripted_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "ktxt.h"

#if !defined(_WIN32)
// POSIX leaves this declaration to the program. Spawn passes it on so that children inherit the
// test's environment.
extern char** environ;
#endif

namespace zts_test {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty string. The constructor's wait for the
// port and the check in Finish both rely on that.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

std::string Lower(std::string s) {
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

#if defined(_WIN32)

/// The build machine's path of a Windows path, through Wine's own conversion.
std::string HostPath(const fs::path& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    // The function is looked up at run time because only Wine exports it; the null result on
    // Windows itself leads to the error below.
    auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) {
        throw std::runtime_error(
            "the scripted tile server runs on the build machine: on Windows "
            "the tests that start it run under Wine only");
    }
    char* converted = convert(fs::absolute(path).wstring().c_str());
    if (converted == nullptr) throw std::runtime_error("Wine gives no path for " + path.string());
    std::string answer(converted);
    // Wine allocates the result on the process heap, so it goes back there once it has been copied
    // into the answer.
    HeapFree(GetProcessHeap(), 0, converted);
    return answer;
}

/// A socket that listens on a free port of 127.0.0.1 for the one connection of a program.
class ControlListener {
  public:
    ControlListener() {
        // Winsock is started once per process, by the first listener, and later listeners reuse
        // the result.
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        socket_ = started ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        // The port in the address is still 0, which lets the system choose a free one. The calls
        // run in this order and stop at the first failure; getsockname then overwrites the address
        // with the port that was chosen.
        if (socket_ == INVALID_SOCKET ||
            bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket_, 1) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no control port for the scripted tile server: error " +
                                     std::to_string(WSAGetLastError()));
        }
        port_ = ntohs(address.sin_port);
    }
    ~ControlListener() { closesocket(socket_); }
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    int Port() const { return port_; }
    /// The program's connection, or INVALID_SOCKET when it did not connect in time.
    SOCKET Accept(int seconds) const {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(socket_, &ready);
        timeval wait{seconds, 0};
        // Windows ignores the first argument of select. A result of 0 is a timeout and a negative
        // one an error, and both give INVALID_SOCKET.
        if (select(0, &ready, nullptr, nullptr, &wait) != 1) return INVALID_SOCKET;
        return accept(socket_, nullptr, nullptr);
    }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    int port_ = 0;
};

/// Reads a connection until the other end closes it (true), or until `seconds` pass.
bool ReadToEnd(SOCKET s, int seconds, std::string* text = nullptr) {
    // The deadline is fixed once, so data that trickles in cannot extend the total wait beyond the
    // given seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(s, &ready);
        // The remaining time is split into whole seconds and the rest: 2500000 microseconds become
        // 2 and 500000.
        timeval wait{static_cast<long>(left.count() / 1000000),
                     static_cast<long>(left.count() % 1000000)};
        if (select(0, &ready, nullptr, nullptr, &wait) != 1) return false;
        char buffer[256];
        int n = recv(s, buffer, sizeof buffer, 0);
        // Zero means the other end closed in order; an error such as a reset also counts as the
        // end of the connection.
        if (n <= 0) return true;
        if (text != nullptr) text->append(buffer, static_cast<size_t>(n));
    }
}

/// Starts a program of the build machine (Wine hands a program that is not a Windows one to
/// the build machine's system, detached: no handle to wait on). The arguments must not hold
/// a double quote.
void StartHostProgram(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        if (a.find('"') != std::string::npos) {
            throw std::logic_error("a quote in an argument of a program: " + a);
        }
        if (!line.empty()) line += ' ';
        // Only arguments with a space or tab are put in quotes. A quote inside an argument would
        // end that quoting early, which is why the check above refuses it.
        line += a.find_first_of(" \t") == std::string::npos ? a : '"' + a + '"';
    }
    std::u16string wide = ktxt::twiden(line);
    // CreateProcessW may write into its command line, so it needs this buffer of its own rather
    // than a constant string.
    std::wstring command(wide.begin(), wide.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        throw std::runtime_error(args.front() + " cannot be started: error " +
                                 std::to_string(GetLastError()));
    }
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
}

/// Runs a program of the build machine to its end, its output discarded, and answers its
/// exit status (-1 when it did not end within a minute).
int RunHostProgram(const std::vector<std::string>& args) {
    // The listener must exist first, because its port is an argument of the small Python runner.
    // The runner connects back, runs the real program and sends the return code as text; its own
    // exit then closes the connection, which ReadToEnd takes as the end.
    ControlListener listener;
    std::vector<std::string> runner = {
        "/usr/bin/python3", "-c",
        "import socket, subprocess, sys; "
        "c = socket.create_connection(('127.0.0.1', int(sys.argv[1]))); "
        "r = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, "
        "stderr=subprocess.DEVNULL).returncode; "
        "c.sendall(str(r).encode())",
        std::to_string(listener.Port())};
    runner.insert(runner.end(), args.begin(), args.end());
    StartHostProgram(runner);
    SOCKET connection = listener.Accept(10);
    if (connection == INVALID_SOCKET) return -1;
    std::string status;
    bool ended = ReadToEnd(connection, 60, &status);
    closesocket(connection);
    // A status counts only if the connection ended in time and carried text: "0" gives 0, while a
    // timeout or an empty answer gives -1.
    return ended && !status.empty() ? std::stoi(status) : -1;
}

/// The script with its body files named by their paths on the build machine.
std::string HostScript(const std::string& script) {
    nlohmann::json exchanges = nlohmann::json::parse(script);
    for (auto& exchange : exchanges) {
        // Exchanges without a body file pass through unchanged. A script that is not valid JSON
        // throws at the parse above, before the server is started.
        if (exchange.contains("body_file")) {
            exchange["body_file"] = HostPath(fs::u8path(exchange["body_file"].get<std::string>()));
        }
    }
    return exchanges.dump();
}

#else

/// Starts a program; with `quiet`, what it writes goes nowhere.
int Spawn(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the spawn call. The null entry after
    // them marks the end of the list.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // These redirections of standard output and error apply in the child only; the test's own
        // output is untouched.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a path to the program. It
    // returns an error number on failure, which becomes -1 here.
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

int WaitFor(int pid) {
    int status = 0;
    // A signal can interrupt the wait, so it is repeated. The answer is the raw wait status, to be
    // read with WIFEXITED and WEXITSTATUS.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Here test and helper programs share one file system, so paths and scripts need no conversion and
// the shared code below can call the same names on both platforms.
std::string HostPath(const fs::path& path) {
    return path.string();
}

std::string HostScript(const std::string& script) {
    return script;
}

#endif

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
    // The key is left unencrypted (-nodes) and -batch suppresses questions, so nothing waits for
    // input. The address is listed as a subjectAltName because clients match an IP address there
    // rather than against the common name.
    const std::vector<std::string> args = {"/usr/bin/openssl",
                                           "req",
                                           "-x509",
                                           "-newkey",
                                           "ec",
                                           "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1",
                                           "-nodes",
                                           "-days",
                                           "2",
                                           "-subj",
                                           "/CN=127.0.0.1",
                                           "-addext",
                                           "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                           "-keyout",
                                           HostPath(c.key),
                                           "-out",
                                           HostPath(c.cert),
                                           "-batch"};
#if defined(_WIN32)
    bool made = RunHostProgram(args) == 0;
#else
    int pid = Spawn(args, true);
    if (pid < 0) throw std::runtime_error("openssl cannot be started");
    int status = WaitFor(pid);
    bool made = WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
    // Success takes both a zero exit status and a certificate file on disk.
    if (!made || !fs::exists(c.cert)) {
        throw std::runtime_error("openssl made no certificate in " + folder);
    }
    return c;
}

// Writes the script into a new folder, starts the server and returns once the port file has been
// read, so Url and Port are valid as soon as the object exists.
ScriptedServer::ScriptedServer(const std::string& script, const Certificate* tls) {
    static std::atomic<int> counter{0};
#if defined(_WIN32)
    const auto process = GetCurrentProcessId();
#else
    const auto process = getpid();
#endif
    // The process id separates test programs running at once, and the counter separates servers
    // within one program. Anything left under the same name is removed first.
    fs::path folder = fs::temp_directory_path() /
                      ("zts-server-" + std::to_string(process) + "-" + std::to_string(++counter));
    fs::remove_all(folder);
    fs::create_directories(folder);
    folder_ = folder.string();
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before the server starts.
    std::ofstream(folder / "script.json", std::ios::binary) << HostScript(script);

    std::vector<std::string> args = {"/usr/bin/python3", TileServerScript(),
                                     "--script",         HostPath(folder / "script.json"),
                                     "--report",         HostPath(folder / "report.json"),
                                     "--port-file",      HostPath(folder / "port")};
    if (tls != nullptr) {
        args.insert(args.end(), {"--cert", HostPath(tls->cert), "--key", HostPath(tls->key)});
    }
#if defined(_WIN32)
    // Only the accepted connection is kept. The listener closes when the constructor ends, which
    // does not affect that connection.
    ControlListener listener;
    args.insert(args.end(), {"--control-port", std::to_string(listener.Port())});
    StartHostProgram(args);
    SOCKET control = listener.Accept(10);
    if (control == INVALID_SOCKET) {
        throw std::runtime_error("the scripted tile server did not start within 10 s");
    }
    control_ = control;
#else
    pid_ = Spawn(args);
    if (pid_ < 0) throw std::runtime_error("the scripted tile server cannot be started");
#endif
    // Polls up to 1000 times with 10 ms between tries, about 10 s in all.
    for (int k = 0; k < 1000 && port_ == 0; ++k) {
        std::string text = ReadText(folder / "port");
        if (!text.empty()) {
            port_ = std::stoi(text);
            break;
        }
#if !defined(_WIN32)
        int status = 0;
        // With WNOHANG the call returns 0 while the server runs. A match means it has ended and
        // been reaped, so the id is cleared and must not be signalled or waited for again.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the scripted tile server ended at its start");
        }
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) {
        // A constructor that throws never gets its destructor run, so the server has to be stopped
        // explicitly here.
        Stop();
        throw std::runtime_error("the scripted tile server gave no port");
    }
    url_ = std::string(tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

ScriptedServer::~ScriptedServer() {
    // After Finish this does nothing, because Stop resets the handle it tests first. The error
    // code overload below keeps a failed removal from throwing out of the destructor.
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void ScriptedServer::Stop() {
#if defined(_WIN32)
    if (control_ == INVALID_SOCKET) return;
    // The server stops when the connection ends on this side and closes it once its report
    // is written.
    shutdown(control_, SD_SEND);
    // Closing the socket straight away would not wait for the report; this gives the server up to
    // 10 s to write it.
    ReadToEnd(control_, 10);
    closesocket(control_);
    control_ = INVALID_SOCKET;
#else
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    // Waiting for the exit reaps the child and ensures that Finish reads the report only after the
    // server has ended.
    WaitFor(pid_);
    pid_ = -1;
#endif
}

// Stops the server first, then parses the report from the scratch folder, which exists until the
// destructor runs. Throws when the report is empty or not valid JSON.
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
    // The report lists these exchanges in full, but only their numbers are kept here; the details
    // remain in the raw text.
    report.unexpected = doc["unexpected"].size();
    report.unused = doc["unused"].size();
    report.connections = doc["connections"].get<size_t>();
    report.mostAtOnce = doc["most_at_once"].get<size_t>();
    return report;
}

}  // namespace zts_test
