// Tries every way out of the app, then reports where the page is.
async function rpc(name, args) {
  const id = Math.random().toString(36).slice(2);
  const r = await fetch(`/rpc/${name}`, { method: "POST", headers: { "X-Call-Id": id }, body: JSON.stringify(args) });
  return r.json();
}

const count = Number(localStorage.getItem("count") ?? "0") + 1;
localStorage.setItem("count", String(count));

document.getElementById("web").click();
document.getElementById("blank").click();
document.getElementById("file").click();
window.open("https://example.com/new-window");
window.open("file:///etc/passwd");
const frame = document.createElement("iframe");
frame.src = "https://example.com/frame";
document.body.append(frame);
location.href = "https://example.net/script-navigation";

setTimeout(async () => {
  const clip = await rpc("Shell.SetClipboardText", [`clip-${count}`]);
  const js = await rpc("Shell.OpenURL", ["javascript:alert(1)"]);
  const unknown = await fetch("/rpc/Nope.Method", { method: "POST", headers: { "X-Call-Id": "u1" }, body: "[]" });
  await rpc("Demo.Report", [
    JSON.stringify({
      href: location.href,
      count,
      secure: window.isSecureContext,
      clipboardOk: clip.ok,
      javascriptRefused: js.ok === false,
      unknownStatus: unknown.status,
    }),
  ]);
}, 1500);
