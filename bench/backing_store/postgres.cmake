# Benchmarks of the PostgreSQL keystore, each on a throwaway cluster it starts
# itself (the test harness's PostgresServer).
function(nivora_postgres_bench name)
  add_executable(${name}
    ${CMAKE_CURRENT_LIST_DIR}/${name}.cc
    ${PROJECT_SOURCE_DIR}/tests/backing_store/external/postgres/postgres_server.cc)
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/backing_store/external/postgres)
  target_link_libraries(${name} PRIVATE nivora_postgres_keystore)
endfunction()

# PostgresKeystore batch put and get against the same statements sent
# straight through libpq.
nivora_postgres_bench(postgres_bench)
# Versioned-map pushes of several indexes at once.
nivora_postgres_bench(postgres_map_bench)
# Item compare-and-set batches from several connections at once.
nivora_postgres_bench(postgres_cas_bench)
# A batch delete of 100,000 rows when the statistics say the table is empty,
# against the same with fresh statistics.
nivora_postgres_bench(postgres_delete_bench)
