#include "effect_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string_view>

namespace com {
namespace kq {
namespace rgbleds {

namespace {

// What a load may hold in memory. The loader keeps the file's bytes, the parser its own copy of
// them, and the parser builds one node of its own size (its pools hold nothing else) for every
// element, text, comment, declaration and document type, and one for every attribute. An upper
// bound of that is counted from the bytes before anything is parsed, and a file is parsed only
// when it fits the budget: so the whole process, with what it holds besides a load (under 4 MiB
// when idle, and at most a message of 1 MiB on each of 15 binder threads), stays under 256 MiB,
// and every file whose parse fits loads. Against the peak resident memory (VmHWM in /proc) of
// loads of files made mostly of one kind of node each, the bound is 1 to 3 % above the cost.
constexpr uint64_t processMemoryLimit = uint64_t{256} << 20;
constexpr uint64_t memoryBesidesLoad = uint64_t{24} << 20;
constexpr uint64_t effectLoadBudget = processMemoryLimit - memoryBesidesLoad;

// Reads up to `size` bytes, going on after a short read, until the end of the file; the count
// read, or -1 on an error.
ssize_t readFully(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count = read(fd, buffer + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -1;
        if (count == 0) break;
        done += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

// The effect file's bytes, read once through one descriptor: exactly the size that fstat gave
// before the read. Refused when the path cannot be opened, is not a regular file or is too large,
// and when the file is found shorter or longer than that size, as a file that changes while it
// is read is not to be trusted. The open does not wait: a client's path may name a FIFO or a
// device node, which would otherwise hold a binder thread for good.
bool readEffectFile(const std::string& hostPath, std::unique_ptr<char[]>* bytes, size_t* size,
                    EffectVerdict* verdict) {
    const int fd = open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        verdict->refusal = EffectRefusal::kCannotOpen;
        verdict->error = errno;
        return false;
    }
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular) verdict->size = static_cast<uint64_t>(status.st_size);
    if (!regular) {
        verdict->refusal = EffectRefusal::kNotRegularFile;
    } else if (status.st_size > maximumEffectFileSize) {
        verdict->refusal = EffectRefusal::kTooLarge;
    } else if (fcntl(fd, F_SETFL, 0) != 0) {
        verdict->refusal = EffectRefusal::kCannotOpen;
        verdict->error = errno;
    } else {
        *size = static_cast<size_t>(status.st_size);
        bytes->reset(new (std::nothrow) char[*size]);
        char beyond;
        if (*bytes == nullptr) {
            verdict->refusal = EffectRefusal::kOverBudget;
        } else if (readFully(fd, bytes->get(), *size) != static_cast<ssize_t>(*size) ||
                   readFully(fd, &beyond, 1) != 0) {
            verdict->refusal = EffectRefusal::kChangedWhileRead;
        }
    }
    close(fd);
    return verdict->loads();
}

// What the parser would build from a text, counted as it reads the markup: every '<' opens a
// declaration ("<?" to "?>"), a comment ("<!--" to "-->"), character data ("<![CDATA[" to
// "]]>", a text node), a document type ("<!" to ">") or a tag (to the first '>' outside a quoted
// value). A run of text between two of them is a node when it holds more than blanks and line
// breaks. Attributes are counted as the '=' of a tag outside its quoted values, and nowhere
// else: text, comments and values may hold any number of them.
struct ParseCount {
    uint64_t elements = 0;
    uint64_t texts = 0;
    uint64_t attributes = 0;
    uint64_t others = 0;  // comments, declarations, document types
    bool crowdedTag = false;  // a tag with more attributes than maximumAttributesPerTag
    size_t crowdedAt = 0;     // where the first such tag begins
};

bool startsWith(std::string_view text, size_t at, std::string_view prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

// The position after the terminator found from `from` on; the end when there is none.
size_t after(std::string_view text, size_t from, std::string_view terminator) {
    const size_t found = text.find(terminator, from);
    return found == std::string_view::npos ? text.size() : found + terminator.size();
}

// The position after the tag's '>', counting its attributes.
size_t afterTag(std::string_view text, size_t from, ParseCount* count) {
    uint64_t attributesOfTag = 0;
    for (size_t at = from; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '>') return at + 1;
        if (c == '"' || c == '\'') {
            at = text.find(c, at + 1);
            if (at == std::string_view::npos) break;
        } else if (c == '=') {
            ++count->attributes;
            if (++attributesOfTag > maximumAttributesPerTag && !count->crowdedTag) {
                count->crowdedTag = true;
                count->crowdedAt = from - 1;
            }
        }
    }
    return text.size();
}

ParseCount countParse(std::string_view text) {
    ParseCount count;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('<', at);
        if (text.substr(at, open - at).find_first_not_of(" \t\r\n") != std::string_view::npos) {
            ++count.texts;
        }
        if (open == std::string_view::npos) break;
        if (startsWith(text, open, "<?")) {
            ++count.others;
            at = after(text, open + 2, "?>");
        } else if (startsWith(text, open, "<!--")) {
            ++count.others;
            at = after(text, open + 4, "-->");
        } else if (startsWith(text, open, "<![CDATA[")) {
            ++count.texts;
            at = after(text, open + 9, "]]>");
        } else if (startsWith(text, open, "<!")) {
            ++count.others;
            at = after(text, open + 2, ">");
        } else {
            // A closing tag's node is freed as soon as it is read.
            if (!startsWith(text, open, "</")) ++count.elements;
            at = afterTag(text, open + 1, &count);
        }
    }
    return count;
}

// Whether parsing the text stays within the load's memory budget, and no tag holds more
// attributes than the parser can check in good time.
bool parseWithinBounds(const char* text, size_t size, EffectVerdict* verdict) {
    const ParseCount count = countParse(std::string_view(text, size));
    if (count.crowdedTag) {
        verdict->refusal = EffectRefusal::kCrowdedTag;
        verdict->line = 1 + static_cast<int>(std::count(text, text + count.crowdedAt, '\n'));
        return false;
    }
    // The document itself is one more element's worth; the pools' block headers and lists of
    // blocks stay well under one part in 32. Declarations and document types share the
    // comments' pool.
    const uint64_t nodes = (count.elements + 1) * sizeof(tinyxml2::XMLElement) +
                           count.texts * sizeof(tinyxml2::XMLText) +
                           count.attributes * sizeof(tinyxml2::XMLAttribute) +
                           count.others * std::max({sizeof(tinyxml2::XMLComment),
                                                    sizeof(tinyxml2::XMLDeclaration),
                                                    sizeof(tinyxml2::XMLUnknown)});
    if (2 * (uint64_t{size} + 1) + nodes + nodes / 32 > effectLoadBudget) {
        verdict->refusal = EffectRefusal::kOverBudget;
        return false;
    }
    return true;
}

// An absent attribute or text counts as empty text.
std::string textOf(const char* value) { return value != nullptr ? value : ""; }

// The effect parameters on the root of an effect file, written as "<name> <value>" in this order.
const char* const effectParameters[] = {"loop", "interval", "duration"};

}  // namespace

const int64_t maximumEffectFileSize = int64_t{64} << 20;
// The parser checks every attribute of a tag against all the ones before it, so a tag with tens
// of thousands of attributes takes minutes, and would hold every later load and stop waiting.
const uint64_t maximumAttributesPerTag = 1024;

const char* refusalText(EffectRefusal refusal) {
    switch (refusal) {
        case EffectRefusal::kNone: return "it loads";
        case EffectRefusal::kCannotOpen: return "the file cannot be opened";
        case EffectRefusal::kNotRegularFile: return "it is not a regular file";
        case EffectRefusal::kTooLarge: return "the file is larger than 64 MiB";
        case EffectRefusal::kChangedWhileRead: return "the file could not be read whole (it changed while it was read, or a read failed)";
        case EffectRefusal::kCrowdedTag: return "a tag has more than 1024 attributes";
        case EffectRefusal::kOverBudget: return "its parse would take more memory than a load may use";
        case EffectRefusal::kNotXml: return "the XML does not parse";
        case EffectRefusal::kNoElement: return "the document holds no element";
    }
    return "?";
}

const tinyxml2::XMLElement* loadEffectDocument(const std::string& hostPath, tinyxml2::XMLDocument* document,
                                               EffectVerdict* verdict) {
    *verdict = EffectVerdict();
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    if (!readEffectFile(hostPath, &bytes, &size, verdict) || !parseWithinBounds(bytes.get(), size, verdict)) {
        return nullptr;
    }
    // The parser works on its own copy of the bytes.
    if (document->Parse(bytes.get(), size) != tinyxml2::XML_SUCCESS) {
        verdict->refusal = EffectRefusal::kNotXml;
        verdict->line = document->ErrorLineNum();
        verdict->detail = textOf(document->ErrorStr());
        return nullptr;
    }
    const tinyxml2::XMLElement* root = document->FirstChildElement();
    if (root == nullptr) verdict->refusal = EffectRefusal::kNoElement;
    return root;
}

bool walkEffect(const tinyxml2::XMLElement* root, EffectVisitor& visitor) {
    for (const char* name : effectParameters) {
        if (!visitor.parameter(std::string(name) + " " + textOf(root->Attribute(name)))) return false;
    }
    for (const tinyxml2::XMLElement* led = root->FirstChildElement("led"); led != nullptr;
         led = led->NextSiblingElement("led")) {
        for (const tinyxml2::XMLElement* eff = led->FirstChildElement("eff"); eff != nullptr;
             eff = eff->NextSiblingElement("eff")) {
            const char* text = eff->GetText();
            if (text == nullptr) {
                if (!visitor.emptyEff(eff, eff->Attribute("id"))) return false;
                continue;
            }
            if (!visitor.dataLine(led, eff, textOf(led->Attribute("id")) + " " + text + " " +
                                                   textOf(eff->Attribute("s")))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace rgbleds
}  // namespace kq
}  // namespace com
