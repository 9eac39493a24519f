// The live view: one section per stream with its MJPEG image, what the stream reports, the
// statistics of the same source and the camera's controls. Writes are POSTed to /control and the
// reply (the driver's read-back, or its refusal) is shown beside the control.
"use strict";

const DATA_TYPES = ["Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
                    "Float32", "Float64"];
const COLOR_MODES = ["Mono", "Bayer", "RGB1", "RGB2", "RGB3", "YUV444", "YUV422", "YUV421"];
const DETECTOR_STATES = ["Idle", "Acquire", "Readout", "Correct", "Saving", "Aborting", "Error",
                         "Waiting", "Initializing", "Disconnected", "Aborted"];

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function fmt(v, digits) {
  if (v === undefined || v === null) return "–";
  if (typeof v === "number" && digits !== undefined) return v.toFixed(digits);
  return String(v);
}

class StreamView {
  constructor(name) {
    this.name = name;
    this.rates = {};
    const base = "/" + encodeURIComponent(name);
    this.img = el("img", {class: "live", alt: "live image of " + name, src: base + ".mjpg"});
    this.info = {};
    const infoTable = el("table", {class: "info"});
    for (const [key, label] of [["rate", "Frame rate"], ["served", "JPEG rate"],
                                ["size", "Image size"], ["type", "Data type"],
                                ["color", "Colour mode"], ["frame", "Frame"],
                                ["clients", "Viewers"], ["state", "Detector"],
                                ["note", "Note"]]) {
      this.info[key] = el("td", {class: "v", "data-key": key}, "–");
      infoTable.append(el("tr", {}, el("td", {class: "k"}, label), this.info[key]));
    }
    this.stats = {};
    const statsTable = el("table", {class: "stats"});
    for (const [key, label] of [["MinValue", "Minimum"], ["MaxValue", "Maximum"],
                                ["MeanValue", "Mean"], ["Sigma", "Sigma"]]) {
      this.stats[key] = el("td", {class: "v", "data-stat": key}, "–");
      statsTable.append(el("tr", {}, el("td", {class: "k"}, label), this.stats[key]));
    }
    this.histogram = el("canvas", {class: "histogram", width: "280", height: "90"});
    this.statsNote = el("div", {class: "none"}, "No statistics plugin on this source.");
    this.statsTable = statsTable;
    this.statsBox = el("fieldset", {class: "statsbox"}, el("legend", {}, "Statistics"),
                       this.statsNote, statsTable, this.histogram);

    this.message = el("div", {class: "message", id: "message-" + name});
    this.rbv = {};
    const controls = el("fieldset", {class: "controls"}, el("legend", {}, "Camera"));
    const start = el("button", {type: "button", "data-action": "start"}, "Start");
    const stop = el("button", {type: "button", "data-action": "stop"}, "Stop");
    start.addEventListener("click", () => this.write("Acquire", "1"));
    stop.addEventListener("click", () => this.write("Acquire", "0"));
    this.rbv.Acquire = el("span", {class: "rbv", "data-rbv": "Acquire"}, "–");
    controls.append(el("div", {class: "row"}, el("label", {}, "Acquire"), start, stop,
                       this.rbv.Acquire));
    const mode = el("select", {"data-control": "ImageMode"});
    ["Single", "Multiple", "Continuous"].forEach((m, i) => mode.append(el("option", {value: i}, m)));
    const modeSet = el("button", {type: "button", "data-set": "ImageMode"}, "Set");
    modeSet.addEventListener("click", () => this.write("ImageMode", mode.value));
    this.rbv.ImageMode = el("span", {class: "rbv", "data-rbv": "ImageMode"}, "–");
    controls.append(el("div", {class: "row"}, el("label", {}, "Image mode"), mode, modeSet,
                       this.rbv.ImageMode));
    for (const [key, label] of [["AcquireTime", "Exposure (s)"], ["Gain", "Gain"],
                                ["MinX", "Min X"], ["MinY", "Min Y"],
                                ["SizeX", "Size X"], ["SizeY", "Size Y"]]) {
      const input = el("input", {type: "text", "data-control": key, inputmode: "decimal"});
      const set = el("button", {type: "button", "data-set": key}, "Set");
      const send = () => this.write(key, input.value.trim());
      set.addEventListener("click", send);
      input.addEventListener("keydown", (e) => { if (e.key === "Enter") send(); });
      this.rbv[key] = el("span", {class: "rbv", "data-rbv": key}, "–");
      controls.append(el("div", {class: "row"}, el("label", {}, label), input, set, this.rbv[key]));
    }
    controls.append(this.message);

    this.root = el("section", {class: "stream", "data-stream": name},
                   el("h2", {}, name),
                   el("div", {class: "view"}, this.img),
                   el("div", {class: "side"}, infoTable, this.statsBox, controls));
  }

  rate(key, count, t) {
    const prev = this.rates[key];
    this.rates[key] = {count, t};
    if (!prev || count < prev.count || t <= prev.t) return prev ? prev.value : undefined;
    const value = (count - prev.count) / ((t - prev.t) / 1000);
    this.rates[key].value = value;
    return value;
  }

  update(s) {
    const t = performance.now();
    const cam = (s.camera && s.camera.controls) || {};
    const rate = this.rate("camera", cam.ArrayCounter !== undefined ? cam.ArrayCounter : s.arrayCounter, t);
    const served = this.rate("served", s.published, t);
    this.info.rate.textContent = rate === undefined ? "–" : rate.toFixed(1) + " Hz";
    this.info.served.textContent = served === undefined ? "–" : served.toFixed(1) + " Hz";
    this.info.size.textContent = s.sizeX + " × " + s.sizeY +
        (s.jpegWidth && (s.jpegWidth !== s.sizeX || s.jpegHeight !== s.sizeY)
            ? " (shown " + s.jpegWidth + " × " + s.jpegHeight + ")" : "");
    this.info.type.textContent = fmt(DATA_TYPES[s.dataType]) +
        (s.bitsPerElement ? ", " + s.bitsPerElement + " bits" : "");
    this.info.color.textContent = fmt(COLOR_MODES[s.colorMode]);
    this.info.frame.textContent = fmt(s.jpegUniqueId !== undefined ? s.jpegUniqueId : s.uniqueId);
    this.info.clients.textContent = fmt(s.clients);
    this.info.state.textContent = s.camera && s.camera.camera
        ? s.camera.camera + ": " + fmt(DETECTOR_STATES[cam.DetectorState]) : "–";
    this.info.note.textContent = s.message || (s.enabled ? "" : "plugin disabled");
    for (const key of Object.keys(this.rbv)) {
      let v = cam[key];
      // Inputs start from the camera's values, until someone edits them.
      const input = this.root.querySelector("[data-control=" + key + "]");
      if (input && v !== undefined && !input.dataset.filled && document.activeElement !== input) {
        input.value = String(v);
        input.dataset.filled = "1";
      }
      if (key === "Acquire" && v !== undefined) v = v ? "Acquiring" : "Done";
      if (key === "ImageMode" && v !== undefined) v = ["Single", "Multiple", "Continuous"][v] || v;
      this.rbv[key].textContent = fmt(v);
    }
    this.updateStats(s.camera ? s.camera.stats : null);
  }

  updateStats(stats) {
    const v = stats ? stats.values : null;
    this.statsNote.style.display = v ? "none" : "";
    this.statsTable.style.display = v ? "" : "none";
    for (const key of Object.keys(this.stats))
      this.stats[key].textContent = v && typeof v[key] === "number" ? v[key].toPrecision(6) : "–";
    const ctx = this.histogram.getContext("2d");
    const w = this.histogram.width, h = this.histogram.height;
    ctx.clearRect(0, 0, w, h);
    const hist = v && Array.isArray(v.Histogram) ? v.Histogram : null;
    this.histogram.style.display = hist ? "" : "none";
    if (!hist || hist.length === 0) return;
    const peak = Math.max(1, ...hist.map((x) => (typeof x === "number" ? x : 0)));
    ctx.fillStyle = "#1565c0";
    const bw = w / hist.length;
    hist.forEach((x, i) => {
      const bh = (x / peak) * (h - 2);
      ctx.fillRect(i * bw, h - bh, Math.max(1, bw), bh);
    });
  }

  async write(name, value) {
    this.message.className = "message";
    this.message.textContent = "Writing " + name + " = " + value + " …";
    let reply;
    try {
      const r = await fetch("/control", {
        method: "POST",
        body: new URLSearchParams({stream: this.name, name, value}),
      });
      reply = await r.json();
    } catch (e) {
      reply = {ok: false, name, message: "no answer from the IOC (" + e + ")", value: null};
    }
    // The driver's read-back decides what is said: taken as written, changed on the way (a
    // clamp), or refused with nothing changed; the driver's reason goes with the last two.
    const rbv = reply.value === null || reply.value === undefined ? "" : "; read back " + reply.value;
    const why = reply.message ? ": " + reply.message : "";
    const said = name + " = " + value + " ";
    if (reply.outcome === "adjusted") {
      this.message.className = "message adjusted";
      this.message.textContent = said + "adjusted to " + reply.value + (reply.message ? " (" + reply.message + ")" : "");
    } else if (reply.outcome === "failed") {
      this.message.className = "message refused";
      this.message.textContent = said + "written, but failed" + why + rbv;
    } else if (reply.ok) {
      this.message.className = "message ok";
      this.message.textContent = said + "accepted" + rbv;
    } else {
      this.message.className = "message refused";
      this.message.textContent = said + "refused" + why + rbv;
    }
    this.poll();
  }

  async poll() {
    try {
      const r = await fetch("/" + encodeURIComponent(this.name) + ".json", {cache: "no-store"});
      if (r.ok) this.update(await r.json());
    } catch (e) {
      this.info.note.textContent = "no answer from the IOC";
    }
  }
}

async function main() {
  const box = document.getElementById("streams");
  let names = [];
  try {
    names = (await (await fetch("/streams", {cache: "no-store"})).json()).streams;
  } catch (e) {
    document.getElementById("nostreams").textContent = "The IOC did not answer.";
    return;
  }
  if (!names.length) {
    document.getElementById("nostreams").textContent = "This IOC serves no stream.";
    return;
  }
  box.textContent = "";
  const views = names.map((n) => new StreamView(n));
  for (const v of views) box.append(v.root);
  const tick = () => Promise.all(views.map((v) => v.poll())).finally(() => setTimeout(tick, 500));
  tick();
}

main();
