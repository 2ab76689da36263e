#pragma once
// The one Qt application object of a test program: made before the first test, destroyed after
// the last. Window tests take QApplication (offscreen platform from CTest), others QCoreApplication.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <memory>
#include <type_traits>

namespace qttest {

template <typename AppType>
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if constexpr (std::is_same_v<AppType, QApplication>) QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    m_app = std::make_unique<AppType>(m_argc, m_argv);
    if constexpr (std::is_same_v<AppType, QApplication>) QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { m_app.reset(); }

 private:
  int m_argc = 1;
  char m_name[12] = "brisko_test";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<AppType> m_app;
};

// Registers the environment once per test program (include and name it in one place).
template <typename AppType>
inline const ::testing::Environment* Install() {
  static const ::testing::Environment* const environment =
      ::testing::AddGlobalTestEnvironment(new Environment<AppType>);
  return environment;
}

}  // namespace qttest
