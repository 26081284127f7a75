// Engine names and the factory.
#include "sim/emu/cpu.h"

#include <stdexcept>

namespace emu {

// Picks a CPU engine by name or by build and creates it through a factory function declared here,
// so this code needs no engine library's header.
std::unique_ptr<Cpu> makeUnicornCpu(bool countInstructions);
#ifdef VARDO_HAVE_DYNARMIC
std::unique_ptr<Cpu> makeDynarmicCpu(bool countInstructions);
#endif

bool parseEngine(const std::string& name, Engine& engine) {
    if (name == "unicorn") {
        engine = Engine::Unicorn;
        return true;
    }
    if (name == "dynarmic") {
        engine = Engine::Dynarmic;
        return true;
    }
    // engine keeps its old value for an unknown name.
    return false;
}

const char* engineName(Engine engine) {
    return engine == Engine::Unicorn ? "unicorn" : "dynarmic";
}

Engine defaultEngine() {
#ifdef VARDO_HAVE_DYNARMIC
    return Engine::Dynarmic;
#else
    return Engine::Unicorn;
#endif
}

std::unique_ptr<Cpu> makeCpu(Engine engine, bool countInstructions) {
    if (engine == Engine::Dynarmic) {
#ifdef VARDO_HAVE_DYNARMIC
        return makeDynarmicCpu(countInstructions);
#else
        // parseEngine accepts "dynarmic" in every build, so a build without that engine refuses it
        // here, at creation.
        throw std::runtime_error("this build has no dynarmic engine");
#endif
    }
    return makeUnicornCpu(countInstructions);
}

}  // namespace emu
