// The product pages: the about text and the user guide in a read-only text
// window, and the help menu that opens them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "frontend/ui/native/native.h"

namespace orvik {

class ProductDialog {
 public:
  enum class Mode { about = 0, user_guide = 1, install_skill = 2, application_tools = 3 };

  ProductDialog();
  ~ProductDialog();
  ProductDialog(const ProductDialog&) = delete;
  ProductDialog& operator=(const ProductDialog&) = delete;

  // Runs the page of the mode modally over the owner: the about text and
  // the user guide of product_ui in a text window (VIEWER_FAILED "Cannot
  // create product dialog" when it cannot be made), the agent Skill setup
  // page, or the application tools panel of the data root (the only mode
  // that uses it).
  void show(WindowHandle owner, Mode mode, const std::filesystem::path& root);

  // Shows the text in the text control, from its start.
  void output(const std::string& text);

  WindowHandle window() const;

  struct State;

 private:
  State* state_;
};

// Replaces the texts of the about and user-guide pages (product_ui's when
// none is registered).
struct ProductPages {
  std::function<std::string()> about;
  std::function<std::string()> help;
};
void set_product_pages(ProductPages pages);

// Shows the help menu below the anchor (or the owner) and carries out the
// chosen entry; "Website" throws OPEN_FAILED when the site cannot be opened.
void product_help_menu(WindowHandle owner, WindowHandle anchor, const std::filesystem::path& root);

}  // namespace orvik
