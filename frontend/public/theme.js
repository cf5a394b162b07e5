// Runs before the first paint, as a file of its own: the page's policy allows
// no inline script. The stored choice wins ("dark" is dark, any other value
// light); without one the system's preference decides. Applied again when
// the system preference changes and when another page changes the storage.
(function () {
  var key = "wintrope-launcher-theme";
  var query = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  function stored() {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }
  function apply() {
    var choice = stored();
    var dark = choice !== null ? choice === "dark" : !!(query && query.matches);
    document.documentElement.classList.toggle("dark", dark);
  }
  apply();
  if (query) {
    if (query.addEventListener) query.addEventListener("change", apply);
    else if (query.addListener) query.addListener(apply);
  }
  window.addEventListener("storage", function (event) {
    if (event.key === null || event.key === key) apply();
  });
})();
