/*
 * Hands the worker three capture-free callbacks into the store, to resolve a model, test for a
 * name and build the missing-model error.
 */
#include "speech/store/commands.h"
#include "speech/store/fetch.h"

namespace speech::store {

void install_model_store() {
  worker::install_model_resolution({[](const std::string& m) { return resolve_model(m); },
                                    [](const std::string& t) { return names_a_model(t); },
                                    [](const std::string& u, worker::ModelKind k) { return store::missing_model_error(u, k); }});
}

}  // namespace speech::store
