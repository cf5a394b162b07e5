// Test-only, added to the built interface by first-screen.sh: reports what
// the page shows each time its text changes, and the answer of one bound
// call of its own, through the test host's Demo.Report (a line on its
// standard output).
(() => {
  const callId = () => Math.random().toString(36).slice(2) + Date.now().toString(36);
  const call = async (name, args) => {
    const r = await fetch(`/rpc/${name}`, { method: "POST", headers: { "X-Call-Id": callId() }, body: JSON.stringify(args) });
    return r.json();
  };
  const report = (what) => call("Demo.Report", [JSON.stringify(what)]);

  let last = null;
  const watch = () => {
    const text = document.body ? document.body.innerText : "";
    if (text === last) return;
    last = text;
    void report({ text });
  };
  document.addEventListener("DOMContentLoaded", () => {
    new MutationObserver(watch).observe(document.body, { subtree: true, childList: true, characterData: true });
    watch();
  });

  void call("DeploymentService.Status", []).then((answer) =>
    report({ status: answer.ok ? { title: answer.result.view.title, dockerReady: answer.result.dockerReady } : answer }),
  );
})();
