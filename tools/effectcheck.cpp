// effectcheck FILE: whether rgb_leds_service would load an effect file, and what the rgbled driver
// would then receive. The file is read, bounded and parsed by the service's own loader
// (rgbleds/effect_file.h), so a refusal here is a refusal there, with the same reason; what plays
// is told by devsim's driver model (devsim/README.md).
//   effectcheck [--writes] [--json] FILE
// With --json, one object: loads, and either refusal (a word), reason and line, or the writes
// ([attribute path, text] in order), dataLines, linesPerLed, emptyEffs, driverRefuses and what
// plays (framesPerPass, interval, passes with 0 for ever, passMs, playMs).
// Exit status: 0 the service loads it, 1 it does not, 2 wrong arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "device_model.h"
#include "render.h"

namespace {

namespace rgbleds = com::kq::rgbleds;

const char kUsage[] =
    "usage: effectcheck [--writes] [--json] FILE\n"
    "Says whether rgb_leds_service would load the effect file, and if not why; if so what the rgbled\n"
    "driver would receive and how devsim's driver model plays it.\n"
    "  --writes  list every write of the load, in order\n"
    "  --json    print one JSON object instead\n"
    "Exit status: 0 it loads, 1 it does not, 2 wrong arguments.\n";

// The reason, with the errno, the line and the parser's words where there are any.
std::string reason(const rgbleds::EffectVerdict& verdict) {
    std::string text = rgbleds::refusalText(verdict.refusal);
    if (verdict.refusal == rgbleds::EffectRefusal::kCannotOpen) text += std::string(": ") + strerror(verdict.error);
    if (verdict.refusal == rgbleds::EffectRefusal::kTooLarge) text += " (" + std::to_string(verdict.size) + " bytes)";
    if (!verdict.detail.empty()) text += ": " + verdict.detail;
    return text;
}

// A command as text on one line: line breaks and other control bytes escaped.
std::string shown(const std::string& text) {
    std::string result;
    for (unsigned char c : text) {
        if (c == '\n') result += "\\n";
        else if (c == '\\') result += "\\\\";
        else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            result += escape;
        } else result += static_cast<char>(c);
    }
    return result;
}

// The refusal as one word, for scripts.
const char* refusalCode(rgbleds::EffectRefusal refusal) {
    switch (refusal) {
        case rgbleds::EffectRefusal::kNone: return "none";
        case rgbleds::EffectRefusal::kCannotOpen: return "cannot-open";
        case rgbleds::EffectRefusal::kNotRegularFile: return "not-regular-file";
        case rgbleds::EffectRefusal::kTooLarge: return "too-large";
        case rgbleds::EffectRefusal::kChangedWhileRead: return "changed-while-read";
        case rgbleds::EffectRefusal::kCrowdedTag: return "crowded-tag";
        case rgbleds::EffectRefusal::kOverBudget: return "over-budget";
        case rgbleds::EffectRefusal::kNotXml: return "not-xml";
        case rgbleds::EffectRefusal::kNoElement: return "no-element";
    }
    return "?";
}

std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

int main(int argc, char** argv) {
    bool listWrites = false;
    bool json = false;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--writes") listWrites = true;
        else if (argument == "--json") json = true;
        else if (argument == "-h" || argument == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (argument.size() > 1 && argument[0] == '-' && argument != "--") {
            fprintf(stderr, "effectcheck: unknown option %s\n%s", argument.c_str(), kUsage);
            return 2;
        } else if (!file.empty()) {
            fprintf(stderr, "effectcheck: one file at a time\n%s", kUsage);
            return 2;
        } else {
            if (argument == "--" && i + 1 < argc) ++i;
            file = argv[i];
        }
    }
    if (file.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }

    const devsim::EffectInput input = devsim::readEffectInput(file);
    const rgbleds::EffectVerdict& verdict = input.verdict;
    if (!verdict.loads()) {
        if (json) {
            nlohmann::json out = {{"file", file}, {"loads", false}, {"refusal", refusalCode(verdict.refusal)},
                                  {"reason", reason(verdict)}};
            if (verdict.line > 0) out["line"] = verdict.line;
            puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            printf("%s: rgb_leds_service does not load it: %s%s\n", file.c_str(),
                   verdict.line > 0 ? ("line " + std::to_string(verdict.line) + ": ").c_str() : "",
                   reason(verdict).c_str());
            printf("The service logs \"Error opening xml file .\" and writes nothing to the driver.\n");
        }
        return 1;
    }

    // How devsim's driver takes and plays it, on a clock of its own that stands at 0.
    devsim::DeviceState state;
    state.clock = [] { return devsim::Millis{0}; };
    std::vector<std::string> refused;
    devsim::feedDriver(state, input.writes, &refused);
    const devsim::LampFrames lamp = devsim::lampFrames(state.effect);
    size_t dataLines = 0;
    for (const auto& entry : input.linesPerLed) dataLines += entry.second;
    const int64_t passTime = lamp.frames * lamp.interval;

    if (json) {
        nlohmann::json writes = nlohmann::json::array();
        for (const devsim::DriverWrite& write : input.writes) writes.push_back({write.path, write.text});
        nlohmann::json perLed = nlohmann::json::array();
        for (const auto& entry : input.linesPerLed) perLed.push_back({entry.first, entry.second});
        nlohmann::json empty = nlohmann::json::array();
        for (const auto& eff : input.emptyEffs) {
            empty.push_back({{"line", eff.line}, {"id", eff.hasId ? nlohmann::json(eff.id) : nlohmann::json()}});
        }
        nlohmann::json out = {{"file", file}, {"loads", true}, {"writes", writes}, {"dataLines", dataLines},
                              {"linesPerLed", perLed}, {"emptyEffs", empty}, {"driverRefuses", refused},
                              {"plays", lamp.playable}};
        if (lamp.playable) {
            out["interval"] = lamp.interval;
            out["framesPerPass"] = lamp.frames;
            out["passes"] = lamp.passes;
            out["passMs"] = passTime;
            out["playMs"] = lamp.passes == 0 ? nlohmann::json() : nlohmann::json(passTime * lamp.passes);
            out["unreadLines"] = lamp.unread;
        } else {
            out["why"] = lamp.why;
        }
        puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }

    printf("%s: rgb_leds_service loads it\n", file.c_str());
    printf("The driver receives %zu writes: 1 on led_trans_state, then\n", input.writes.size());
    for (size_t i = 1; i <= 3 && i < input.writes.size(); ++i) printf("  %s\n", shown(input.writes[i].text).c_str());
    printf("  %zu data lines on led_trans_data", dataLines);
    if (!input.linesPerLed.empty()) {
        printf(", by led id:");
        for (const auto& entry : input.linesPerLed) printf(" %s:%zu", shown(entry.first).c_str(), entry.second);
    }
    printf("\nand 0 on led_trans_state.\n");
    for (const auto& eff : input.emptyEffs) {
        printf("line %d: an eff without text gives no data line; the service logs \"eff id =%s \"\n", eff.line,
               eff.hasId ? shown(eff.id).c_str() : "(null)");
    }
    if (listWrites) {
        for (const devsim::DriverWrite& write : input.writes) {
            printf("  write %s %s\n", name(write.path).c_str(), shown(write.text).c_str());
        }
    }
    for (const std::string& line : refused) printf("The driver refuses %s\n", shown(line).c_str());
    if (!lamp.playable) {
        printf("devsim's driver does not play it: %s\n", lamp.why.c_str());
        return 0;
    }
    printf("devsim's driver plays %lld frames of %lld ms a pass (%lld ms), ", static_cast<long long>(lamp.frames),
           static_cast<long long>(lamp.interval), static_cast<long long>(passTime));
    if (lamp.passes == 0) printf("for ever\n");
    else printf("%lld pass%s: %lld ms in all\n", static_cast<long long>(lamp.passes), lamp.passes == 1 ? "" : "es",
                static_cast<long long>(passTime * lamp.passes));
    if (lamp.unread > 0) printf("It leaves out %zu of the data lines, which it cannot read.\n", lamp.unread);
    return 0;
}
