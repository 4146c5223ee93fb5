#include "service/service.hpp"

int main(int argc, char** argv) { return zelk::service::Main(argc, argv); }
