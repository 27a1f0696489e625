#pragma once
// Where the benchmarks find the korvel executable: compiled into one source alone, so that the
// benchmarks themselves compile to the same objects in any checkout.
const char* korvel_bench_binary();

#define KORVEL_BINARY (::korvel_bench_binary())
