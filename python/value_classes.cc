/*
 * Exposes the library's configuration value types to Python: the storage location, the
 * process-wide logger, the index configuration hierarchy and the GPU flag set. Each Register
 * function builds one pybind11 class, and RegisterValueClasses calls them in a fixed order. Index
 * constructors pass each optional count through NonNegative with a rule, then turn a missing
 * dimension or pq_dim into 0, which the docstrings describe as settled at the first upsert.
 * Docstrings are joined from shared pieces, so a parameter's wording lives in one place for every
 * subclass.
 */
#include "python/value_classes.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/db_config.h"
#include "core/index_config.h"
#include "core/logger.h"
#include "python/argument_errors.h"

namespace py = pybind11;

namespace nivora::python {
namespace {

using OptionalSize = std::optional<CountArg>;

// A dimension or PQ sub-vector count; 0 when not given.
uint64_t FirstUpsertOrPositive(const char* argument, OptionalSize value) {
  // A value that passes NonNegative is returned unchanged, and a missing one becomes 0 through
  // value_or. For example, dimension=None gives 0 and dimension=128 gives 128.
  return NonNegative(argument, value, kFirstUpsertOrPositive).value_or(0);
}

// ---- docstrings ----------------------------------------------------------

constexpr const char* kConfigureDoc = R"(
                Configure the logger instance.

                Args:
                    level (str): The log level: "info", "warning", "error" or "critical".
                        Messages below it are dropped; debug() messages are never written.
                    to_file (bool): Whether to write logs to a file.
                    file_path (str, optional): Path to the log file.
            )";

constexpr const char* kIndexConfigDoc =
    "Abstract base class for index configurations. This class provides the core properties of "
    "an index configuration, including dimension, distance metric and index type";

constexpr const char* kDimensionDoc = R"(Get the vector dimensionality.

Returns:
    int: The dimensionality of the vectors stored in the index.)";

constexpr const char* kMetricDoc = R"(Get the distance metric used in the index.

Returns:
    string: The distance metric (euclidean, cosine, or squared_euclidean).)";

constexpr const char* kIndexTypeDoc = R"(Get the index type as a lowercase string.

Returns:
    str: The type of the index (e.g., 'ivf', 'ivfpq', 'ivfflat').)";

constexpr const char* kNListsDoc = R"(Get the number of lists (coarse clusters) in the index.

Returns:
    int: The number of lists, relevant for certain index types (e.g., IVF, IVFPQ).)";

constexpr const char* kPqDimDoc = R"(Get the Product Quantization (PQ) dimension, if applicable.

Returns:
    int: The PQ dimension, or 0 if not applicable.)";

constexpr const char* kPqBitsDoc = R"(Get the number of bits per PQ code, if applicable.

Returns:
    int: The number of bits per PQ code, or 0 if not applicable.)";

constexpr const char* kCloneDoc = R"(Clone this IndexConfig object.

Returns:
    IndexConfig: A unique pointer to a cloned IndexConfig object.)";

constexpr const char* kDimensionParam =
    "    dimension (int, optional): The dimensionality of the vectors. If not given, "
    "auto-detected from the first upsert() call.";

constexpr const char* kSubclassNListsReturns = R"(

Returns:
    int: The number of coarse clusters (lists) in the index.)";

// extra_params must start with "\n" so each extra parameter lands on its own line after the
// dimension entry. Dimension-only configs pass "". For "IVFSQ" this yields the heading line,
// "Parameters:", the dimension entry, then the sq_bits entry.
std::string SubclassConstructorDoc(const char* type_name, const char* extra_params) {
  return std::string("Initialize the ") + type_name +
         " index configuration.\n\nParameters:\n" + kDimensionParam + extra_params;
}

std::string SubclassNListsDoc(const char* type_name) {
  return std::string("Get the number of lists in the ") + type_name + " index." +
         kSubclassNListsReturns;
}

constexpr const char* kIvfpqParams =
    "\n    pq_dim (int, optional): The number of Product Quantization sub-vectors. If not given "
    "(0), will be set to dimension during first upsert.\n"
    "    pq_bits (int, optional): The number of bits per quantizer. Defaults to 8.";

constexpr const char* kIvfsqParams =
    "\n    sq_bits (int): Number of bits for scalar quantization (8 or 16). Defaults to 8.";

constexpr const char* kIvfpqPqDimDoc =
    R"(Get the Product Quantization (PQ) dimension for the IVFPQ index.

Returns:
    int: The dimensionality of PQ codes.)";

constexpr const char* kIvfpqPqBitsDoc = R"(Get the number of bits per quantizer in the IVFPQ index.

Returns:
    int: The number of bits per quantizer.)";

constexpr const char* kSqBitsDoc = R"(Get the number of bits for scalar quantization.

Returns:
    int: The number of bits (8 or 16).)";

constexpr const char* kDBConfigDoc = R"(A storage location of a Client.

Args:
    location (str): "memory" (this client only; load_index refuses it), "threadsafememory"
        (shared by the clients of this process), "rocksdb" (an embedded store in a local
        folder), "redis" or "postgres".
    table_name (str, optional): For "redis", the hash of index configurations; for
        "postgres", the table. Required by both; not read by the others.
    connection_string (str, optional): For "rocksdb", the data folder (~/.nivoradb/data when
        not given); for "redis", key:value pairs ("host:H,port:P,db:N[,ssl:true,...]"); for
        "postgres", a libpq connection string.

Raises:
    ValueError: If location is none of these.

Example:
    >>> location = DBConfig("threadsafememory")
    >>> client = Client("your_api_key", location, location, location)
)";

constexpr const char* kGpuConfigDoc = "Configuration for GPU operations.";

constexpr const char* kGpuConfigInitDoc = R"(Initialize the GPU operations configuration.

Args:
    upsert (bool): Enable GPU for upsert operations.
    train (bool): Enable GPU for training operations.)";

// ---- registration --------------------------------------------------------

void RegisterDBConfig(py::module_& m) {
  // The Python location string goes through LocationFromString before construction. A table_name
  // or connection_string of None reaches DBConfig as std::nullopt.
  py::class_<DBConfig, std::unique_ptr<DBConfig>>(m, "DBConfig", kDBConfigDoc)
      .def(py::init([](const std::string& location, std::optional<std::string> table_name,
                       std::optional<std::string> connection_string) {
             return std::make_unique<DBConfig>(LocationFromString(location),
                                               std::move(table_name),
                                               std::move(connection_string));
           }),
           py::arg("location"), py::arg("table_name") = py::none(),
           py::arg("connection_string") = py::none());
}

void RegisterLogger(py::module_& m) {
  // Python never owns the process-wide logger: the holder is never built
  // for it, and it reaches Python by reference only.
  py::class_<Logger, std::unique_ptr<Logger, py::nodelete>>(m, "Logger")
      .def_static("instance", &Logger::instance, py::return_value_policy::reference)
      .def(
          "configure",
          [](Logger& logger, const std::string& level, bool to_file,
             std::optional<std::string> file_path) {
            // A file_path of None is forwarded as std::nullopt. Level checking happens in
            // Logger::configure, not in the binding.
            logger.configure(level, to_file, file_path);
          },
          py::arg("level"), py::arg("to_file") = false, py::arg("file_path") = py::none(),
          kConfigureDoc)
      .def("info", &Logger::info, py::arg("message"), py::pos_only())
      .def("debug", &Logger::debug, py::arg("message"), py::pos_only())
      .def("warning", &Logger::warning, py::arg("message"), py::pos_only())
      .def("error", &Logger::error, py::arg("message"), py::pos_only())
      .def("critical", &Logger::critical, py::arg("message"), py::pos_only());
}

void RegisterIndexConfig(py::module_& m) {
  // The holder is std::shared_ptr, and every subclass registered through ConfigClass uses the same
  // holder, as pybind11 requires within one hierarchy. metric and index_type read the fields
  // directly and return their string forms. pq_dim and pq_bits are methods, not properties, unlike
  // dimension and n_lists.
  py::class_<IndexConfig, std::shared_ptr<IndexConfig>>(m, "IndexConfig", kIndexConfigDoc)
      .def_property_readonly("dimension", &IndexConfig::dimension, kDimensionDoc)
      .def_property_readonly(
          "metric", [](const IndexConfig& config) { return MetricToString(config.metric_); },
          kMetricDoc)
      .def_property_readonly(
          "index_type",
          [](const IndexConfig& config) { return IndexTypeToString(config.index_type_); },
          kIndexTypeDoc)
      .def_property_readonly("n_lists", &IndexConfig::n_lists, kNListsDoc)
      .def("pq_dim", &IndexConfig::pq_dim, kPqDimDoc)
      .def("pq_bits", &IndexConfig::pq_bits, kPqBitsDoc)
      // The clone keeps its most-derived class: pybind11 looks the dynamic
      // type up, so cloning an IndexIVFPQ gives an IndexIVFPQ.
      .def(
          "clone",
          [](const IndexConfig& config) { return std::shared_ptr<IndexConfig>(config.clone()); },
          kCloneDoc);
}

// Registers Config with IndexConfig as its Python base, so isinstance checks and base properties
// such as dimension and metric work on every subclass. IndexConfig must already be registered when
// this is instantiated.
template <typename Config>
using ConfigClass = py::class_<Config, IndexConfig, std::shared_ptr<Config>>;

void RegisterIndexIVFPQ(py::module_& m) {
  ConfigClass<IndexIVFPQ>(m, "IndexIVFPQ",
                          "Configuration for an IVFPQ index, which uses Product Quantization "
                          "for coarse clustering.")
      .def(py::init([](OptionalSize dimension, OptionalSize pq_dim, OptionalSize pq_bits) {
             // Defaults traced: IndexIVFPQ() builds (0, 0, 8), and IndexIVFPQ(dimension=64,
             // pq_bits=4) builds (64, 0, 4). pq_bits uses the kNonNegative rule, not
             // kFirstUpsertOrPositive, and only a missing value becomes 8. The pq_dim and pq_bits
             // methods below replace the base ones for this class and read the fields directly.
             return std::make_shared<IndexIVFPQ>(
                 FirstUpsertOrPositive("dimension", dimension),
                 FirstUpsertOrPositive("pq_dim", pq_dim),
                 NonNegative("pq_bits", pq_bits, kNonNegative).value_or(8));
           }),
           py::arg("dimension") = py::none(), py::arg("pq_dim") = py::none(),
           py::arg("pq_bits") = py::none(),
           SubclassConstructorDoc("IVFPQ", kIvfpqParams).c_str())
      .def_property_readonly("n_lists", &IndexIVFPQ::n_lists, SubclassNListsDoc("IVFPQ").c_str())
      .def("pq_dim", [](const IndexIVFPQ& c) { return c.pq_dim_; }, kIvfpqPqDimDoc)
      .def("pq_bits", [](const IndexIVFPQ& c) { return c.pq_bits_; }, kIvfpqPqBitsDoc);
}

// Shared by configs whose only constructor argument is dimension: IndexIVF and IndexIVFFlat.
// type_name appears only in the generated docstrings, and name is the Python class name.
template <typename Config>
void RegisterDimensionOnlyConfig(py::module_& m, const char* name, const char* type_name,
                                 const char* class_doc) {
  ConfigClass<Config>(m, name, class_doc)
      .def(py::init([](OptionalSize dimension) {
             return std::make_shared<Config>(FirstUpsertOrPositive("dimension", dimension));
           }),
           py::arg("dimension") = py::none(), SubclassConstructorDoc(type_name, "").c_str())
      .def_property_readonly("n_lists", &Config::n_lists, SubclassNListsDoc(type_name).c_str());
}

void RegisterIndexIVFSQ(py::module_& m) {
  ConfigClass<IndexIVFSQ>(m, "IndexIVFSQ",
                          "Configuration for an IVFSQ index, which uses scalar quantization for "
                          "vector compression.")
      .def(py::init([](OptionalSize dimension, CountArg sq_bits) {
             // The binding gives sq_bits a default of 8, so it is not an optional argument like
             // dimension. Its check is labelled with the rule text "8 or 16", and the result is
             // passed on with no value_or fallback.
             return std::make_shared<IndexIVFSQ>(FirstUpsertOrPositive("dimension", dimension),
                                                 NonNegative("sq_bits", sq_bits, "8 or 16"));
           }),
           py::arg("dimension") = py::none(), py::arg("sq_bits") = 8,
           SubclassConstructorDoc("IVFSQ", kIvfsqParams).c_str())
      .def_property_readonly("n_lists", &IndexIVFSQ::n_lists, SubclassNListsDoc("IVFSQ").c_str())
      .def("sq_bits", &IndexIVFSQ::sq_bits, kSqBitsDoc);
}

// Spells a bool as a Python literal so that __repr__ output reads like a constructor call.
const char* PythonBool(bool value) { return value ? "True" : "False"; }

void RegisterGPUConfig(py::module_& m) {
  // The Python class GPUConfig wraps GpuFlags, whose value is a GPUConfig bit set. The upsert,
  // train and query properties each test one bit. all and none test for exact equality with ALL
  // and NONE, so a set with only some bits reports False for both.
  py::class_<GpuFlags, std::unique_ptr<GpuFlags>>(m, "GPUConfig", kGpuConfigDoc)
      .def(py::init([](bool upsert, bool train) {
             // Flags start empty and each requested bit is ORed in. For example, upsert=True,
             // train=False gives NONE | UPSERT. This constructor can set only UPSERT and TRAIN,
             // never QUERY.
             GPUConfig flags = GPUConfig::NONE;
             if (upsert) flags = flags | GPUConfig::UPSERT;
             if (train) flags = flags | GPUConfig::TRAIN;
             return std::make_unique<GpuFlags>(GpuFlags{flags});
           }),
           py::arg("upsert") = false, py::arg("train") = false, kGpuConfigInitDoc)
      .def_property_readonly("upsert",
                             [](const GpuFlags& g) { return HasFlag(g.value, GPUConfig::UPSERT); })
      .def_property_readonly("train",
                             [](const GpuFlags& g) { return HasFlag(g.value, GPUConfig::TRAIN); })
      .def_property_readonly("query",
                             [](const GpuFlags& g) { return HasFlag(g.value, GPUConfig::QUERY); })
      .def_property_readonly("all", [](const GpuFlags& g) { return g.value == GPUConfig::ALL; })
      .def_property_readonly("none", [](const GpuFlags& g) { return g.value == GPUConfig::NONE; })
      .def("__repr__",
           [](const GpuFlags& g) {
             // Lists all three bits whatever was passed in, for example "GPUConfig(upsert=True,
             // train=False, query=False)". all and none are left out because they follow from
             // these bits.
             return std::string("GPUConfig(upsert=") +
                    PythonBool(HasFlag(g.value, GPUConfig::UPSERT)) +
                    ", train=" + PythonBool(HasFlag(g.value, GPUConfig::TRAIN)) +
                    ", query=" + PythonBool(HasFlag(g.value, GPUConfig::QUERY)) + ")";
           })
      // A plain method, not an operator: it sets __hash__ to None.
      .def("__eq__", [](const GpuFlags& a, const GpuFlags& b) { return a.value == b.value; },
           py::arg("other"), py::pos_only());
}

}  // namespace

// IndexConfig is registered before the four subclasses because each subclass names it as its base
// and looks it up at registration. The order among the other calls is free.
void RegisterValueClasses(py::module_& m) {
  RegisterDBConfig(m);
  RegisterLogger(m);
  RegisterIndexConfig(m);
  RegisterIndexIVFPQ(m);
  // "IVF" and "IVFFlat" are only the names used in the docstrings; the Python classes are IndexIVF
  // and IndexIVFFlat.
  RegisterDimensionOnlyConfig<IndexIVF>(
      m, "IndexIVF", "IVF",
      "Configuration for an IVF index, which uses inverted file lists for coarse clustering.");
  RegisterDimensionOnlyConfig<IndexIVFFlat>(
      m, "IndexIVFFlat", "IVFFlat",
      "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.");
  // IVFSQ has its own function because of its extra sq_bits argument and sq_bits method, which the
  // dimension-only template does not provide.
  RegisterIndexIVFSQ(m);
  // GPUConfig is registered last, and no class above depends on it.
  RegisterGPUConfig(m);
}

}  // namespace nivora::python
