// A stand-in for netsh.exe in a test's Wine prefix (Wine's own changes
// nothing): appends its command line, one line per call, to
// C:\netsh-calls.txt, so that a test sees what an installer asked of the
// firewall; and keeps the firewall's rules as Windows' netsh would, one line
// "NAME<TAB>PROGRAM" each, in C:\netsh-rules.txt: "advfirewall firewall add
// rule name=... program=..." adds one (a second of the same name too, as
// Windows does), "... delete rule name=... [program=...]" deletes every rule
// of that name (and of that program, where one is given).
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr char kCalls[] = "C:\\netsh-calls.txt";
constexpr char kRules[] = "C:\\netsh-rules.txt";

// The value of `key=` in the command line: quoted, or up to the next blank.
std::string valueOf(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    std::size_t begin = at + key.size() + 2;
    if (begin < line.size() && line[begin] == '"') {
        const std::size_t end = line.find('"', begin + 1);
        return line.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
    }
    return line.substr(begin, line.find(' ', begin) - begin);
}

bool samePath(const std::string& a, const std::string& b) { return lstrcmpiA(a.c_str(), b.c_str()) == 0; }

std::vector<std::string> readRules() {
    std::vector<std::string> rules;
    std::ifstream in(kRules);
    for (std::string rule; std::getline(in, rule);) {
        if (!rule.empty()) rules.push_back(rule);
    }
    return rules;
}

void writeRules(const std::vector<std::string>& rules) {
    std::ofstream out(kRules, std::ios::trunc);
    for (const std::string& rule : rules) out << rule << "\n";
}

}  // namespace

int main() {
    const std::string line = GetCommandLineA();
    std::FILE* log = std::fopen(kCalls, "ab");
    if (log == nullptr) return 1;
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);

    const std::string name = valueOf(line, "name");
    const std::string program = valueOf(line, "program");
    std::vector<std::string> rules = readRules();
    if (line.find(" firewall add rule ") != std::string::npos) {
        rules.push_back(name + "\t" + program);
    } else if (line.find(" firewall delete rule ") != std::string::npos) {
        std::vector<std::string> kept;
        bool deleted = false;
        for (const std::string& rule : rules) {
            const std::size_t tab = rule.find('\t');
            const bool match = rule.substr(0, tab) == name && (program.empty() || samePath(rule.substr(tab + 1), program));
            deleted = deleted || match;
            if (!match) kept.push_back(rule);
        }
        rules = kept;
        if (!deleted) return 1;  // "No rules match the specified criteria."
    } else {
        return 0;
    }
    writeRules(rules);
    return 0;
}
