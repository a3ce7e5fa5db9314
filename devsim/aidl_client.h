// Calls binder services by interface and method name, as a scenario writes them: the methods,
// their transaction codes and their parameter types come from the interfaces' AIDL files, so that
// devsim knows no service's code and only speaks the interfaces, through the platform runtime.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsim {

struct AidlParameter {
    std::string direction;  // "in", "out" or "inout"
    std::string type;       // "int", "boolean", "String", "int[]", "List<String>", ...
    std::string name;
};

struct AidlMethod {
    std::string name;
    std::string returnType;
    uint32_t code = 0;  // in the order of the methods, from 1
    std::vector<AidlParameter> parameters;
};

struct AidlInterface {
    std::string descriptor;  // package.Name
    std::vector<AidlMethod> methods;
    const AidlMethod* method(const std::string& name) const;
};

// Parses the text of one AIDL file; false with the reason.
bool parseAidl(const std::string& text, AidlInterface* interface, std::string* why);
// Every *.aidl file below the directory, by descriptor; false with the reason.
bool loadAidlDirectory(const std::string& directory, std::map<std::string, AidlInterface>* interfaces,
                       std::string* why);

// Whether a value of the JSON form can be written as the AIDL type; the reason when not.
bool aidlValueFits(const std::string& type, const nlohmann::json& value, std::string* why);

// What a call gave: the transaction's status, the reply's exception, and the return value and the
// out-values (in parameter order) when it succeeded.
struct CallOutcome {
    int32_t status = 0;            // the transaction's status_t (0: OK)
    int32_t exception = 0;         // the reply header's exception code (0: none)
    std::string exceptionMessage;  // with it
    nlohmann::json result;         // null for void
    nlohmann::json out = nlohmann::json::array();
    std::vector<int32_t> words;    // the reply as int32 words
    std::string error;             // the call could not be made (no such service, ...)
};

// Calls the method with the in-values (one per in or inout parameter, in order).
CallOutcome callMethod(const AidlInterface& interface, const AidlMethod& method, const nlohmann::json& arguments);
// A call as `service call` makes it: a code and the tokens "i32 N", "i64 N", "f N", "d N",
// "s16 TEXT", "null"; false with the reason for a bad token (nothing is sent then).
bool callRaw(const std::string& descriptor, uint32_t code, const std::vector<std::string>& tokens,
             CallOutcome* outcome, std::string* why);

// A status_t by name ("OK", "PERMISSION_DENIED", ...) or number; false for neither.
bool statusByName(const std::string& text, int32_t* status);
std::string statusName(int32_t status);
// An exception code by name ("EX_SECURITY", "SECURITY", ...) or number.
bool exceptionByName(const std::string& text, int32_t* code);
std::string exceptionName(int32_t code);

}  // namespace devsim
