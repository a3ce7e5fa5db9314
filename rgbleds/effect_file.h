// Reading an effect file as rgb_leds_service does: whether the file may be used at all (a regular
// file of a bounded size, read whole, whose parse fits the load's memory budget), its parse, and
// the walk that turns the document into the driver's commands. The service sends what the walk
// gives; effectcheck and `devsim render` take the same commands from the same code.
#pragma once

#include <cstdint>
#include <string>

#include <tinyxml2.h>

namespace com {
namespace kq {
namespace rgbleds {

// Why a file is not loaded. The service logs the same line for every one of them.
enum class EffectRefusal {
    kNone,
    kCannotOpen,        // open failed (missing, no permission): `error` holds the errno
    kNotRegularFile,    // a directory, FIFO, device node, ...
    kTooLarge,          // larger than maximumEffectFileSize
    kChangedWhileRead,  // shorter or longer than its size when read, or a read failed
    kCrowdedTag,        // a tag with more attributes than maximumAttributesPerTag
    kOverBudget,        // its parse would take more memory than the load may
    kNotXml,            // the parser refused it
    kNoElement,         // parsed, but holds no element
};

// What became of reading and parsing an effect file.
struct EffectVerdict {
    EffectRefusal refusal = EffectRefusal::kNone;
    int error = 0;       // kCannotOpen: the errno of the open
    int line = 0;        // kCrowdedTag, kNotXml: the line of the file (from 1); 0 when unknown
    std::string detail;  // kNotXml: the parser's message
    uint64_t size = 0;   // the file's size, once known
    bool loads() const { return refusal == EffectRefusal::kNone; }
};

// A short phrase for the refusal ("the XML does not parse").
const char* refusalText(EffectRefusal refusal);

// The largest effect file read, and the most attributes one tag may have.
extern const int64_t maximumEffectFileSize;
extern const uint64_t maximumAttributesPerTag;

// Reads the file at the host path and parses it into the document (made with entity processing
// on and whitespace preserved by the caller); the root element, or null with the reason.
const tinyxml2::XMLElement* loadEffectDocument(const std::string& hostPath, tinyxml2::XMLDocument* document,
                                               EffectVerdict* verdict);

// What the walk of a parsed effect gives, in the order the driver receives it. Each call may end
// the walk by returning false.
class EffectVisitor {
public:
    virtual ~EffectVisitor() = default;
    // "<name> <value>" for loop, interval and duration, in this order.
    virtual bool parameter(const std::string& command) = 0;
    // "<led id> <eff text> <eff s>" of an eff that has a text.
    virtual bool dataLine(const tinyxml2::XMLElement* led, const tinyxml2::XMLElement* eff,
                          const std::string& line) = 0;
    // An eff without text: no data line; `id` is its own id attribute, or null.
    virtual bool emptyEff(const tinyxml2::XMLElement* eff, const char* id) = 0;
};

// Walks the root's parameters, then every led child and within it every eff child, in document
// order; false when the visitor ended the walk.
bool walkEffect(const tinyxml2::XMLElement* root, EffectVisitor& visitor);

}  // namespace rgbleds
}  // namespace kq
}  // namespace com
