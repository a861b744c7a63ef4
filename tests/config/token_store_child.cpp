// A token store in a process of its own, so that each run picks its store
// from a fresh environment (the session bus a process first connects to
// stays its bus for good).
//
//   token_store_child which            prints "keychain" or "file:<basePath>"
//   token_store_child save <key> <data>
//   token_store_child load <key>       prints the data, or "<none>"
//   token_store_child delete <key>
//
// Exits 0 on success, 1 with the error on standard error.
#include <iostream>
#include <string>

#include "config/token_store.hpp"

using namespace ruvo;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string op = argv[1];
    auto store = config::NewCoreTokenStore();
    auto fail = [](const Error& e) {
        std::cerr << e.message() << "\n";
        return 1;
    };
    if (op == "which") {
        if (auto* f = dynamic_cast<config::CoreFileTokenStore*>(store.get())) {
            std::cout << "file:" << f->basePath() << "\n";
        } else if (dynamic_cast<config::CoreKeychainTokenStore*>(store.get()) != nullptr) {
            std::cout << "keychain\n";
        }
        return 0;
    }
    if (op == "save" && argc == 4) {
        if (auto st = store->Save(argv[2], argv[3]); !st) return fail(st.error());
        return 0;
    }
    if (op == "load" && argc == 3) {
        auto data = store->Load(argv[2]);
        if (!data) return fail(data.error());
        std::cout << (*data ? **data : "<none>");
        return 0;
    }
    if (op == "delete" && argc == 3) {
        if (auto st = store->Delete(argv[2]); !st) return fail(st.error());
        return 0;
    }
    return 2;
}
