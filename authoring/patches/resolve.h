// Patches by name: the patch objects of a song or a bank, resolved with
// their bases against each other, the banks behind them and the default
// patch.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "authoring/json/read.h"

namespace viradaz::authoring {

// The patch a song starts from when it names no base: see patch_names.h.
PatchDef defaultPatch();

// Resolves patches by name, with bases, in one namespace backed by banks.
class PatchResolver {
public:
    PatchResolver(Diagnostics& diag, const std::vector<const Bank*>& banks)
        : diag_(diag), banks_(banks) {}

    // Registers the patch objects of a "patches" array.
    void add(const Json& patches, const std::string& where);

    size_t size() const { return entries_.size(); }
    const std::string& nameAt(size_t i) const { return entries_[i].name; }
    const std::string& whereAt(size_t i) const { return entries_[i].where; }

    // Whether `name` names a patch at all: one of the registered patches
    // (even one with errors), a bank patch or "default". A reference to a
    // known patch that failed to resolve needs no error of its own. After
    // acceptUnknownNames (a bank could not be read) every name is known.
    bool known(const std::string& name) const;
    void acceptUnknownNames() { acceptUnknown_ = true; }

    // "unknown patch "Deep bas" (did you mean "Deep Bass"?)": the message
    // for a name that is not known, with the closest known name if one is
    // close.
    std::string unknownMessage(const std::string& name) const;

    // The resolved patch, or nothing. Errors inside a registered patch are
    // reported once, where they are; an unknown name is left to the caller.
    std::optional<PatchDef> resolve(const std::string& name);

private:
    struct Entry {
        std::string name;
        const Json* json;
        std::string where;
        bool busy = false, done = false;
        std::optional<PatchDef> result;
    };

    std::optional<PatchDef> build(Entry& e);
    const PatchDef* fromBanks(const std::string& name) const;
    std::optional<std::array<uint8_t, kRouteBytes>> readRoute(const Json& r, const std::string& at);

    Diagnostics& diag_;
    std::vector<const Bank*> banks_;
    std::vector<Entry> entries_;
    std::map<std::string, size_t> index_;
    bool acceptUnknown_ = false;
};

}  // namespace viradaz::authoring
