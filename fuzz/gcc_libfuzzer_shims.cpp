// g++ traces floating-point comparisons too (-fsanitize-coverage=trace-cmp),
// which libFuzzer has no hooks for; they carry no useful feedback here.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
