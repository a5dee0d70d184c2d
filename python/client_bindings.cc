// The Python class Client: construction on three storage locations, index
// creation (keys in every accepted form, metric names, embedding models
// that fix the dimension), loading and listing, and the setting getters.
//
// Python conversions (key, logger, model) run with the GIL held; every
// native call runs through CallNative. Nothing is created when a step
// before CreateIndex fails.
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "encrypted_index/cryptography/secret.h"
#include "python/argument_errors.h"
#include "python/api_docstrings.h"
#include "python/embedding_model.h"
#include "python/index_key.h"
#include "python/keep_client_alive.h"
#include "python/module_state.h"
#include "python/native_call.h"
#include "python/registration.h"
#include "python/value_classes.h"

namespace py = pybind11;

namespace nivora::python {
namespace {

using nivora_encrypted_index::internal::cryptography::WipedKey;
using IndexPtr = std::unique_ptr<IndexHandle>;

// True when any of the three locations is MEMORY. MakeClient then gives the client a mutex of its
// own, which every index it creates or loads shares through self.lock.
bool UsesMemoryLocation(const DBConfig& a, const DBConfig& b, const DBConfig& c) {
  return a.location == Location::MEMORY || b.location == Location::MEMORY ||
         c.location == Location::MEMORY;
}

std::unique_ptr<ClientHandle> MakeClient(const std::string& api_key, const DBConfig& index_location,
                                         const DBConfig& config_location,
                                         const DBConfig& items_location,
                                         std::optional<int> cpu_threads,
                                         const std::optional<GpuFlags>& gpu) {
  // A cpu_threads of None becomes 0 and a gpu_config of None becomes GPUConfig::NONE, so both
  // optional forms reach the native constructor as plain values.
  const int threads = cpu_threads.value_or(0);
  const GPUConfig flags = gpu ? gpu->value : GPUConfig::NONE;
  // The lambda captures these copies by reference, so the native constructor reads only values
  // owned by this frame.
  const DBConfig index_copy = index_location;
  const DBConfig config_copy = config_location;
  const DBConfig items_copy = items_location;
  // An empty working directory selects the constructor overload that takes none.
  const std::string working_dir = WorkingDir();
  ClientLock lock;
  // Otherwise the lock stays empty.
  if (UsesMemoryLocation(index_copy, config_copy, items_copy)) lock = std::make_shared<std::mutex>();
  // CallNative gets nullptr because no ClientHandle exists yet.
  auto client = CallNative(nullptr, [&] {
    if (working_dir.empty()) {
      return std::make_unique<Client>(api_key, index_copy, config_copy, items_copy, threads, flags);
    }
    return std::make_unique<Client>(api_key, index_copy, config_copy, items_copy, threads, flags,
                                    working_dir);
  });
  return std::make_unique<ClientHandle>(std::move(client), std::move(lock));
}

// None (the default logger) or a Logger; anything else fails as the key's
// conversion errors do (ValueError from create_index, RuntimeError from
// load_index), naming the argument.
Logger* ToLogger(const py::object& logger) {
  if (logger.is_none()) return nullptr;
  // Checked before the cast so that a wrong type raises cast_error with MustBe's text, such as
  // "logger must be a Logger or None, not str", instead of pybind11's generic message.
  if (!py::isinstance<Logger>(logger)) {
    throw py::cast_error(MustBe("logger", "a Logger or None", logger));
  }
  return logger.cast<Logger*>();
}

std::optional<DistanceMetric> ParseMetric(const std::optional<std::string>& metric) {
  // None keeps the metric of the configuration. Any name other than the three, such as "L2",
  // raises invalid_argument before anything is created.
  if (!metric) return std::nullopt;
  if (*metric == "cosine") return DistanceMetric::Cosine;
  if (*metric == "euclidean") return DistanceMetric::Euclidean;
  if (*metric == "squared_euclidean") return DistanceMetric::SquaredEuclidean;
  throw std::invalid_argument("Invalid distance metric: " + *metric);
}

// A configuration of the same class as `base` for a model of `dimension`:
// the class's own parameters kept, everything else fresh.
std::unique_ptr<IndexConfig> ConfigForModel(const IndexConfig& base, size_t dimension,
                                            const std::string& model) {
  // Model configurations always start as Euclidean; a metric given to create_index travels
  // separately as chosen_metric and overrides it.
  const auto metric = DistanceMetric::Euclidean;
  // The first matching cast wins, so the order of these tests decides which class a configuration
  // matching several of them becomes.
  if (dynamic_cast<const IndexIVFFlat*>(&base) != nullptr) {
    return std::make_unique<IndexIVFFlat>(dimension, metric, model);
  }
  if (dynamic_cast<const IndexIVF*>(&base) != nullptr) {
    return std::make_unique<IndexIVF>(dimension, metric, model);
  }
  if (const auto* pq = dynamic_cast<const IndexIVFPQ*>(&base)) {
    return std::make_unique<IndexIVFPQ>(dimension, metric, model, pq->pq_dim_, pq->pq_bits_);
  }
  if (const auto* sq = dynamic_cast<const IndexIVFSQ*>(&base)) {
    return std::make_unique<IndexIVFSQ>(dimension, metric, model, sq->sq_bits_);
  }
  // Reached by a configuration of none of the four classes.
  throw std::runtime_error("Unknown IndexConfig type: Cannot modify configuration.");
}

// The configuration of a new index whose dimension the model decides.
std::unique_ptr<IndexConfig> ModelConfig(const std::shared_ptr<IndexConfig>& given,
                                         const std::string& model_name) {
  // Used when no index_config is given: an IVFSQ of 16 bits. Its dimension 0 is never read, since
  // ConfigForModel takes only its class and sq_bits_.
  const IndexIVFSQ default_config(0, DistanceMetric::Euclidean, std::string(), 16);
  const IndexConfig& base = given ? *given : static_cast<const IndexConfig&>(default_config);
  // The model is loaded with the GIL held, before any native call. Its output size becomes the
  // dimension, so a model producing 384 values yields an index of dimension 384.
  const py::object model = LoadEmbeddingModel(model_name);
  const int dimension = EmbeddingDimension(model, model_name);
  return ConfigForModel(base, static_cast<size_t>(dimension), model_name);
}

IndexPtr CreateIndexUnchecked(ClientHandle& self, const std::string& name,
                              const py::object& index_key,
                              const std::shared_ptr<IndexConfig>& index_config,
                              const std::optional<std::string>& embedding_model,
                              const std::optional<std::string>& metric, const py::object& logger) {
  self.client->RefuseIfInherited();  // before an embedding model is loaded
  WipedKey key;
  // Key, logger and metric are all converted before CallNative, so a wrong argument fails with
  // nothing created.
  ToIndexKey(index_key, key);
  Logger* native_logger = ToLogger(logger);
  const std::optional<DistanceMetric> chosen_metric = ParseMetric(metric);
  std::unique_ptr<IndexConfig> model_config;
  // An empty model name counts as no model, leaving index_config as given.
  if (embedding_model && !embedding_model->empty()) {
    model_config = ModelConfig(index_config, *embedding_model);
  }
  // Null only when neither a model nor an index_config was given; the overload without a
  // configuration is then called.
  const IndexConfig* config = model_config ? model_config.get() : index_config.get();
  auto index = CallNative(self, [&] {
    if (config != nullptr) {
      return self.client->CreateIndex(name, key, *config, chosen_metric, native_logger);
    }
    return self.client->CreateIndex(name, key, chosen_metric, native_logger);
  });
  // The index handle shares the client's lock, which is empty unless a location is MEMORY.
  return std::make_unique<IndexHandle>(std::move(index), self.lock);
}

IndexPtr CreateIndex(ClientHandle& self, const std::string& name, const py::object& index_key,
                     const std::optional<std::shared_ptr<IndexConfig>>& index_config,
                     const std::optional<std::string>& embedding_model,
                     const std::optional<std::string>& metric,
                     const py::typing::Optional<Logger>& logger) {
  // Every failure of creation, conversions included, is reported through AsValueError, which
  // kCreateIndex lists as ValueError.
  return AsValueError([&] {
    // An index_config of None becomes a null shared_ptr.
    return CreateIndexUnchecked(self, name, index_key, index_config.value_or(nullptr),
                                embedding_model, metric, logger);
  });
}

IndexPtr LoadIndex(ClientHandle& self, const std::string& name, const py::object& index_key,
                   const py::typing::Optional<Logger>& logger) {
  // Unlike create_index, the same conversion failures go through AsRuntimeError, so kLoadIndex
  // lists a logger of the wrong type as RuntimeError.
  return AsRuntimeError([&] {
    WipedKey key;
    ToIndexKey(index_key, key);
    Logger* native_logger = ToLogger(logger);
    auto index = CallNative(self, [&] { return self.client->LoadIndex(name, key, native_logger); });
    return std::make_unique<IndexHandle>(std::move(index), self.lock);
  });
}

std::vector<std::string> ListIndexes(ClientHandle& self) {
  // Every failure is reported through AsValueError, matching kListIndexes.
  return AsValueError(
      [&] { return CallNative(self, [&] { return self.client->ListIndexes(); }); });
}

}  // namespace

void RegisterClient(ClientClass& cls) {
  // Argument names and defaults here must agree with the docstrings: cpu_threads defaults to 0,
  // gpu_config to GpuFlags{}, and create_index's optional arguments to None. create_index and
  // load_index also carry KeepClientAlive().
  cls.def(py::init(&MakeClient), py::arg("api_key"), py::arg("index_location"),
           py::arg("config_location"), py::arg("items_location"), py::arg("cpu_threads") = 0,
           py::arg("gpu_config") = GpuFlags{}, docs::kClientInit)
      .def("list_indexes", &ListIndexes, docs::kListIndexes)
      .def("create_index", &CreateIndex, py::arg("index_name"), py::arg("index_key"),
           py::arg("index_config") = py::none(), py::arg("embedding_model") = py::none(),
           py::arg("metric") = py::none(), py::arg("logger") = py::none(), KeepClientAlive(),
           docs::kCreateIndex)
      .def("load_index", &LoadIndex, py::arg("index_name"), py::arg("index_key"),
           py::arg("logger") = py::none(), KeepClientAlive(), docs::kLoadIndex)
      .def("get_cpu_threads", [](const ClientHandle& self) { return self.client->get_cpu_threads(); },
           docs::kGetCpuThreads)
      .def("is_gpu_enabled", [](const ClientHandle& self) { return self.client->is_gpu_enabled(); },
           docs::kIsGpuEnabled)
      .def("get_gpu_config",
           [](const ClientHandle& self) { return GpuFlags{self.client->get_gpu_config()}; },
           docs::kGetGpuConfig);
}

}  // namespace nivora::python
