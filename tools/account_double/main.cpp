// quillmere-account-double: the tests' account service as a program. Prints "port N", then
// answers each line of standard input with one line:
//   account            a new account: its token
//   token T            another device on T's account: its token
//   vault T            "<version> <box>" ("-" for no box)
//   connections T      open account connections of T
//   violations         messages that broke the contract
//   set-vault T BOX    BOX stored at the next version and sent: "ok"
//   revoke T           T ends, its connections closed with 4401: "ok"
//   close T CODE       T's connections closed with CODE: "ok"
//   deliver LINK BOX   BOX sent on the sign-in link: "ok"
//   quit               "ok", then the program ends
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/account_double/account_double.hpp"

int main() {
  qm::testing::AccountDouble service;
  std::cout << "port " << service.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string a;
    std::string b;
    words >> a >> b;
    if (command == "account") {
      std::cout << service.new_account() << std::endl;
    } else if (command == "token") {
      std::cout << service.new_device(a) << std::endl;
    } else if (command == "vault") {
      const auto [version, box] = service.vault(a);
      std::cout << version << ' ' << (box.empty() ? std::string("-") : box) << std::endl;
    } else if (command == "connections") {
      std::cout << service.connections(a) << std::endl;
    } else if (command == "violations") {
      std::cout << service.violations() << std::endl;
    } else if (command == "set-vault") {
      service.set_vault(a, b == "-" ? std::string() : b);
      std::cout << "ok" << std::endl;
    } else if (command == "revoke") {
      service.revoke(a);
      std::cout << "ok" << std::endl;
    } else if (command == "close") {
      service.close(a, static_cast<std::uint16_t>(std::stoul(b.empty() ? "1000" : b)));
      std::cout << "ok" << std::endl;
    } else if (command == "deliver") {
      service.deliver(a, b);
      std::cout << "ok" << std::endl;
    } else if (command == "quit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
