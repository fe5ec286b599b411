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

  // Runs the page of the mode modally over the owner: the about text and the
  // user guide (the product's own texts), the agent Skill setup (the setup
  // command) or the tools of the data root `root`. The text modes throw
  // VIEWER_FAILED "Cannot create product dialog" when the window cannot be
  // made.
  void show(WindowHandle owner, Mode mode, const std::filesystem::path& root);

  // Shows the text in the text control, from its start.
  void output(const std::string& text);

  WindowHandle window() const;

  struct State;

 private:
  State* state_;
};

// The texts of the about and user-guide pages; the product panel registers
// its own (until then each page shows its title).
struct ProductPages {
  std::function<std::string()> about;
  std::function<std::string()> help;
};
void set_product_pages(ProductPages pages);

// Shows the help menu below the anchor (or the owner) and carries out the
// chosen entry; "Website" throws OPEN_FAILED when the site cannot be opened.
void product_help_menu(WindowHandle owner, WindowHandle anchor, const std::filesystem::path& root);

}  // namespace orvik
