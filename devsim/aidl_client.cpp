/*
 * Turns AIDL text into descriptions of interfaces and makes binder calls from them with JSON
 * arguments. Parsing strips comments, splits the rest into words and numbers the methods in their
 * declared order; a call then writes the arguments by declared type, transacts and reads the reply
 * back by the same types. Values are converted without a type check on the way out, so a caller
 * should ask aidlValueFits about each argument before callMethod. callRaw needs no description: it
 * sends typed tokens to a given code and returns the undecoded reply. Failures come back in the
 * CallOutcome or in a reason string.
 */
#include "aidl_client.h"
#include "files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace devsim {

namespace {

using android::Parcel;
using android::String16;
using android::String8;

// The AIDL text without its comments.
std::string withoutComments(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // The inner loop stops on the newline and the for loop then steps over it, so the newline
        // is put back by hand to keep the words of both lines apart.
        if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
            result += '\n';
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            result += ' ';
        } else {
            result += text[i];
        }
    }
    return result;
}

// A run of letters, digits, underscores and dots is one word, and any other character that is not
// white space is a word of its own. "package a.b;" gives "package", "a.b", ";", which is why
// parseAidl can take a dotted package name as a single word, while "int[]" gives three words that
// readType joins again.
std::vector<std::string> tokens(const std::string& text) {
    std::vector<std::string> result;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') {
            size_t end = i;
            while (end < text.size() && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' ||
                                         text[end] == '.')) {
                ++end;
            }
            result.push_back(text.substr(i, end - i));
            i = end;
        } else {
            result.push_back(std::string(1, c));
            ++i;
        }
    }
    return result;
}

// The spellings must match what readType builds, without spaces. A type added here also needs its
// case in fitsScalar, writeValue and readValue, because the last two treat a name they do not know
// as an array or a list.
const char* const kTypes[] = {"boolean", "byte", "int", "long", "float", "double", "String",
                              "boolean[]", "byte[]", "int[]", "long[]", "String[]", "List<String>", "void"};

bool knownType(const std::string& type) {
    for (const char* known : kTypes) {
        if (type == known) return true;
    }
    return false;
}

// A type at tokens[*at]: a name, optionally "[]" or "<String>".
std::string readType(const std::vector<std::string>& words, size_t* at) {
    // Returns an empty type at the end of the words, which knownType refuses. Otherwise *at is
    // left just past the type: for "List", "<", "String", ">" it advances by four and the result
    // is "List<String>".
    if (*at >= words.size()) return "";
    std::string type = words[(*at)++];
    if (*at + 1 < words.size() && words[*at] == "[" && words[*at + 1] == "]") {
        type += "[]";
        *at += 2;
    } else if (*at + 2 < words.size() && words[*at] == "<" && words[*at + 2] == ">") {
        type += "<" + words[*at + 1] + ">";
        *at += 3;
    }
    return type;
}

bool isInteger(const nlohmann::json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Only the kind of the value is checked, not its range. Null passes for a String alone;
// aidlValueFits refuses it again for the items of an array.
bool fitsScalar(const std::string& type, const nlohmann::json& value) {
    if (type == "boolean") return value.is_boolean();
    if (type == "byte" || type == "int" || type == "long") return isInteger(value);
    if (type == "float" || type == "double") return value.is_number();
    if (type == "String") return value.is_string() || value.is_null();
    return false;
}

// Keeps the low 32 bits, so that a colour written as an unsigned number goes through: 0xff0000ff
// is 4278190335 in JSON and becomes -16776961, the same bits.
int32_t asInt32(const nlohmann::json& value) {
    return value.is_number_unsigned() ? static_cast<int32_t>(value.get<uint64_t>()) : static_cast<int32_t>(value.get<int64_t>());
}

// Expects a value that aidlValueFits accepted; a value of another kind makes the JSON getters
// throw. A null String, array or list is sent as the length -1, with nothing after it.
void writeValue(Parcel& data, const std::string& type, const nlohmann::json& value) {
    if (type == "boolean") {
        data.writeBool(value.get<bool>());
    } else if (type == "byte" || type == "int") {
        data.writeInt32(asInt32(value));
    } else if (type == "long") {
        data.writeInt64(value.get<int64_t>());
    } else if (type == "float") {
        data.writeFloat(value.get<float>());
    } else if (type == "double") {
        data.writeDouble(value.get<double>());
    } else if (type == "String") {
        if (value.is_null()) data.writeInt32(-1);
        else data.writeString16(String16(value.get<std::string>().c_str()));
    } else if (value.is_null()) {
        data.writeInt32(-1);
    } else {
        // An array or a list: its length, then its items.
        const std::string item = type.back() == ']' ? type.substr(0, type.size() - 2) : "String";
        data.writeInt32(static_cast<int32_t>(value.size()));
        for (const nlohmann::json& element : value) writeValue(data, item, element);
    }
}

// Reads at the parcel's current position and moves it on, so values must be asked for in the order
// they were written. Returns false when the reply runs out or a length makes no sense; the
// position is then somewhere inside the value.
bool readValue(const Parcel& reply, const std::string& type, nlohmann::json* value) {
    if (type == "boolean") {
        int32_t word = 0;
        if (reply.readInt32(&word) != android::OK) return false;
        *value = word != 0;
    } else if (type == "byte" || type == "int") {
        int32_t word = 0;
        if (reply.readInt32(&word) != android::OK) return false;
        *value = word;
    } else if (type == "long") {
        int64_t word = 0;
        if (reply.readInt64(&word) != android::OK) return false;
        *value = word;
    } else if (type == "float") {
        float number = 0;
        if (reply.readFloat(&number) != android::OK) return false;
        *value = number;
    } else if (type == "double") {
        double number = 0;
        if (reply.readDouble(&number) != android::OK) return false;
        *value = number;
    } else if (type == "String") {
        int32_t length = 0;
        const size_t at = reply.dataPosition();
        if (reply.readInt32(&length) != android::OK) return false;
        if (length == -1) {
            *value = nullptr;
            return true;
        }
        // The length was read only to tell null from a string. readString16 reads the length
        // itself, so the position has to go back to it first.
        reply.setDataPosition(at);
        String16 text;
        if (reply.readString16(&text) != android::OK) return false;
        *value = std::string(String8(text).c_str());
    } else {
        int32_t count = 0;
        if (reply.readInt32(&count) != android::OK) return false;
        if (count == -1) {
            *value = nullptr;
            return true;
        }
        // Each item takes at least one byte, so a count above the bytes left cannot be true;
        // refusing it here avoids a long loop over a garbage count. A count of 0 passes and gives
        // an empty array.
        if (count < 0 || static_cast<size_t>(count) > reply.dataAvail()) return false;
        const std::string item = type.back() == ']' ? type.substr(0, type.size() - 2) : "String";
        *value = nlohmann::json::array();
        for (int32_t i = 0; i < count; ++i) {
            nlohmann::json element;
            if (!readValue(reply, item, &element)) return false;
            value->push_back(element);
        }
    }
    return true;
}

// Copies the whole reply from its start without moving its read position, so callMethod can still
// decode the parcel afterwards. Bytes beyond the last full group of four are left out.
std::vector<int32_t> replyWords(const Parcel& reply) {
    std::vector<int32_t> words(reply.dataSize() / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        memcpy(&words[i], reply.data() + 4 * i, 4);
    }
    return words;
}

android::sp<android::IBinder> findService(const std::string& descriptor, CallOutcome* outcome) {
    android::sp<android::IBinder> binder = android::defaultServiceManager()->checkService(String16(descriptor.c_str()));
    if (binder == nullptr) outcome->error = "no service " + descriptor + " is registered";
    return binder;
}

struct Named {
    const char* name;
    int32_t value;
};

const Named kStatuses[] = {
    {"OK", android::OK}, {"UNKNOWN_ERROR", android::UNKNOWN_ERROR}, {"NO_MEMORY", android::NO_MEMORY},
    {"INVALID_OPERATION", android::INVALID_OPERATION}, {"BAD_VALUE", android::BAD_VALUE},
    {"BAD_TYPE", android::BAD_TYPE}, {"NAME_NOT_FOUND", android::NAME_NOT_FOUND},
    {"PERMISSION_DENIED", android::PERMISSION_DENIED}, {"NO_INIT", android::NO_INIT},
    {"ALREADY_EXISTS", android::ALREADY_EXISTS}, {"DEAD_OBJECT", android::DEAD_OBJECT},
    {"FAILED_TRANSACTION", android::FAILED_TRANSACTION}, {"BAD_INDEX", android::BAD_INDEX},
    {"NOT_ENOUGH_DATA", android::NOT_ENOUGH_DATA}, {"WOULD_BLOCK", android::WOULD_BLOCK},
    {"TIMED_OUT", android::TIMED_OUT}, {"UNKNOWN_TRANSACTION", android::UNKNOWN_TRANSACTION},
};

const Named kExceptions[] = {
    {"EX_NONE", 0}, {"EX_SECURITY", -1}, {"EX_BAD_PARCELABLE", -2}, {"EX_ILLEGAL_ARGUMENT", -3},
    {"EX_NULL_POINTER", -4}, {"EX_ILLEGAL_STATE", -5}, {"EX_NETWORK_MAIN_THREAD", -6},
    {"EX_UNSUPPORTED_OPERATION", -7}, {"EX_SERVICE_SPECIFIC", -8}, {"EX_PARCELABLE", -9},
    {"EX_HAS_REPLY_HEADER", -128}, {"EX_TRANSACTION_FAILED", -129},
};

// Accepts the full name, the name without its prefix, or a number: with "EX_", both "EX_SECURITY"
// and "SECURITY" give -1. Each name in the table must be at least as long as the prefix, or substr
// throws. *value is set only on success.
bool byName(const Named* table, size_t size, const std::string& text, const char* prefix, int32_t* value) {
    for (size_t i = 0; i < size; ++i) {
        if (text == table[i].name || text == std::string(table[i].name).substr(strlen(prefix))) {
            *value = table[i].value;
            return true;
        }
    }
    char* end = nullptr;
    // Base 0 also takes hexadecimal and octal, so "0x10" is 16 and "010" is 8. The test below
    // refuses empty text, trailing characters such as in "12x", and numbers that do not fit 32
    // bits.
    const long number = strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// Gives for example "EX_SECURITY (-1)", or the bare number when the table has no such value.
std::string nameOf(const Named* table, size_t size, int32_t value) {
    for (size_t i = 0; i < size; ++i) {
        if (table[i].value == value) return std::string(table[i].name) + " (" + std::to_string(value) + ")";
    }
    return std::to_string(value);
}

}  // namespace

// The pointer leads into the methods vector, so it holds only while the interface lives and no
// method is added. The first method of that name wins.
const AidlMethod* AidlInterface::method(const std::string& name) const {
    for (const AidlMethod& candidate : methods) {
        if (candidate.name == name) return &candidate;
    }
    return nullptr;
}

// Methods are appended, so the interface passed in should be empty. On failure it may already hold
// the descriptor and the methods read before the error.
bool parseAidl(const std::string& text, AidlInterface* interface, std::string* why) {
    const std::vector<std::string> words = tokens(withoutComments(text));
    std::string package;
    size_t at = 0;
    if (at + 2 < words.size() && words[at] == "package") {
        package = words[at + 1];
        at += 3;  // package name ;
    }
    while (at < words.size() && words[at] != "interface") ++at;
    // Words between the package and "interface", such as imports, were skipped. The name and the
    // opening brace must follow directly.
    if (at + 2 >= words.size() || words[at + 2] != "{") {
        *why = "no interface";
        return false;
    }
    interface->descriptor = package.empty() ? words[at + 1] : package + "." + words[at + 1];
    at += 3;
    // Codes follow the declared order from 1, which is binder's first call transaction. Moving a
    // method in the AIDL text therefore changes the code that callMethod sends.
    uint32_t code = 1;
    while (at < words.size() && words[at] != "}") {
        if (words[at] == "oneway") ++at;
        AidlMethod method;
        method.returnType = readType(words, &at);
        if (at + 1 >= words.size() || words[at + 1] != "(") {
            *why = "cannot read the method after " + method.returnType;
            return false;
        }
        method.name = words[at];
        at += 2;
        while (at < words.size() && words[at] != ")") {
            AidlParameter parameter;
            parameter.direction = "in";
            // Without a direction word the parameter stays "in". For "in int[] ids, int color" the
            // loop reads the type "int[]" and the name "ids", passes the comma, then reads "int"
            // and "color".
            if (words[at] == "in" || words[at] == "out" || words[at] == "inout") parameter.direction = words[at++];
            parameter.type = readType(words, &at);
            if (at >= words.size()) break;
            parameter.name = words[at++];
            if (!knownType(parameter.type)) {
                *why = method.name + ": type " + parameter.type + " is not supported";
                return false;
            }
            method.parameters.push_back(parameter);
            if (at < words.size() && words[at] == ",") ++at;
        }
        // Checked only now so that the message can name the method, which is read after its return
        // type.
        if (!knownType(method.returnType)) {
            *why = method.name + ": type " + method.returnType + " is not supported";
            return false;
        }
        at += 2;  // ) ;
        method.code = code++;
        interface->methods.push_back(method);
    }
    return true;
}

// Searches subdirectories too, and stops at the first .aidl file that cannot be parsed; interfaces
// stored before it stay in the map. A descriptor found twice keeps the one read last.
bool loadAidlDirectory(const std::string& directory, std::map<std::string, AidlInterface>* interfaces,
                       std::string* why) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(directory, error), end;
    if (error) {
        *why = directory + ": " + error.message();
        return false;
    }
    for (; it != end; it.increment(error)) {
        if (error) break;
        if (it->path().extension() != ".aidl") continue;
        AidlInterface interface;
        if (!parseAidl(readFile(it->path()), &interface, why)) {
            *why = it->path().string() + ": " + *why;
            return false;
        }
        (*interfaces)[interface.descriptor] = interface;
    }
    return true;
}

// The type must not be empty, since its last character is looked at. An array or a list may be
// null as a whole but may not contain null: for "String[]", null and [] fit, while ["a", null]
// does not. *why is written only on a refusal.
bool aidlValueFits(const std::string& type, const nlohmann::json& value, std::string* why) {
    bool fits = false;
    if (type.back() == ']' || type == "List<String>") {
        const std::string item = type.back() == ']' ? type.substr(0, type.size() - 2) : "String";
        fits = value.is_null() || value.is_array();
        if (value.is_array()) {
            for (const nlohmann::json& element : value) fits = fits && fitsScalar(item, element) && !element.is_null();
        }
    } else {
        fits = fitsScalar(type, value);
    }
    if (!fits) *why = "a " + type + " cannot be " + value.dump();
    return fits;
}

// The arguments hold one value for each in or inout parameter, in declared order, and none for an
// out parameter. Too few make at() throw; extra ones are ignored.
CallOutcome callMethod(const AidlInterface& interface, const AidlMethod& method, const nlohmann::json& arguments) {
    CallOutcome outcome;
    const android::sp<android::IBinder> binder = findService(interface.descriptor, &outcome);
    if (binder == nullptr) return outcome;
    Parcel data;
    data.writeInterfaceToken(String16(interface.descriptor.c_str()));
    size_t next = 0;
    for (const AidlParameter& parameter : method.parameters) {
        if (parameter.direction == "out") continue;
        writeValue(data, parameter.type, arguments.at(next++));
    }
    Parcel reply;
    outcome.status = binder->transact(method.code, data, &reply);
    // Taken before the status is looked at, so the caller gets the reply's words even when the
    // transaction or the decoding fails.
    outcome.words = replyWords(reply);
    if (outcome.status != android::OK) return outcome;
    android::binder::Status status;
    // The reply starts with the exception header, and reading it moves the parcel on to the return
    // value. The result and then the out and inout values follow, so these three reads must keep
    // their order.
    status.readFromParcel(reply);
    outcome.exception = status.exceptionCode();
    outcome.exceptionMessage = status.exceptionMessage().c_str();
    if (!status.isOk()) return outcome;
    if (method.returnType != "void" && !readValue(reply, method.returnType, &outcome.result)) {
        outcome.error = "the reply has no " + method.returnType + " result";
        return outcome;
    }
    for (const AidlParameter& parameter : method.parameters) {
        if (parameter.direction == "in") continue;
        nlohmann::json value;
        if (!readValue(reply, parameter.type, &value)) {
            outcome.error = "the reply has no " + parameter.type + " " + parameter.name;
            return outcome;
        }
        // Holds the out and inout values in declared order, without their names.
        outcome.out.push_back(value);
    }
    return outcome;
}

// Words come in pairs of a token and its value, except "null", which stands alone: "i32", "26",
// "null" writes an integer and a null binder. False means that the words were wrong, with the
// reason in *why; how the call itself went is in the outcome.
bool callRaw(const std::string& descriptor, uint32_t code, const std::vector<std::string>& words,
             CallOutcome* outcome, std::string* why) {
    Parcel data;
    data.writeInterfaceToken(String16(descriptor.c_str()));
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& token = words[i];
        if (token == "null") {
            data.writeStrongBinder(nullptr);
            continue;
        }
        if (i + 1 >= words.size()) {
            *why = "no value after " + token;
            return false;
        }
        const std::string& value = words[++i];
        char* end = nullptr;
        if (token == "i32") {
            const long long number = strtoll(value.c_str(), &end, 0);
            data.writeInt32(static_cast<int32_t>(number));
        } else if (token == "i64") {
            data.writeInt64(strtoll(value.c_str(), &end, 0));
        } else if (token == "f") {
            data.writeFloat(strtof(value.c_str(), &end));
        } else if (token == "d") {
            data.writeDouble(strtod(value.c_str(), &end));
        } else if (token == "s16") {
            data.writeString16(String16(value.c_str()));
            // A string takes any text, and end is still null here, so the number check below must
            // be skipped.
            continue;
        } else {
            *why = "unknown argument token " + token + " (i32, i64, f, d, s16, null)";
            return false;
        }
        // The empty value needs its own test, because the number parsers also stop at the
        // terminating zero for it and would pass it as 0.
        if (value.empty() || *end != '\0') {
            *why = token + " needs a number, not " + value;
            return false;
        }
    }
    const android::sp<android::IBinder> binder = findService(descriptor, outcome);
    // Still true: the words were fine, and findService has put the missing service into the
    // outcome's error.
    if (binder == nullptr) return true;
    Parcel reply;
    outcome->status = binder->transact(code, data, &reply);
    outcome->words = replyWords(reply);
    return true;
}

bool statusByName(const std::string& text, int32_t* status) {
    return byName(kStatuses, std::size(kStatuses), text, "", status);
}
std::string statusName(int32_t status) { return nameOf(kStatuses, std::size(kStatuses), status); }
bool exceptionByName(const std::string& text, int32_t* code) {
    return byName(kExceptions, std::size(kExceptions), text, "EX_", code);
}
std::string exceptionName(int32_t code) { return nameOf(kExceptions, std::size(kExceptions), code); }

}  // namespace devsim
