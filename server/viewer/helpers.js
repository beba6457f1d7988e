// What every part of the report page shares: building elements, reading values of the report
// (which came from outside: each is checked for its type before use), formatting them, and the
// charts' drawing once the page is in place. Everything that came from the network is inserted
// as text nodes, never as HTML: device names, UPnP fields and host names are chosen by whoever
// runs those devices.

// ---- elements ------------------------------------------------------------------------------

// el('p', 'class', child...): children may be nodes, texts or null (skipped).
export function el(tag, className) {
    var node = document.createElement(tag);
    if (className)
        node.className = className;
    for (var i = 2; i < arguments.length; i++)
        append(node, arguments[i]);
    return node;
}

export function append(parent, child) {
    if (child === null || child === undefined || child === false)
        return;
    if (Array.isArray(child)) {
        child.forEach(function(c) { append(parent, c); });
    } else if (child instanceof Node) {
        parent.appendChild(child);
    } else {
        parent.appendChild(document.createTextNode(String(child)));
    }
}

// ---- values of the report -----------------------------------------------------------------

export function text(v) { return typeof v === 'string' && v !== '' ? v : null; }
export function num(v) { return typeof v === 'number' && isFinite(v) ? v : null; }
export function obj(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
}
export function list(v) { return Array.isArray(v) ? v : []; }
export function objects(v) {
    return list(v).filter(function(x) { return obj(x) !== null; });
}
export function numbers(v) {
    return list(v).filter(function(x) { return num(x) !== null; });
}
export function flag(v) { return v === true; }

export function fixed(v, digits) {
    v = num(v);
    return v === null ? null : v.toFixed(digits);
}

export function withUnit(v, digits, unit) {
    var f = fixed(v, digits);
    return f === null ? '—' : f + ' ' + unit;
}

export function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

// The analysis speaks in colour words; anything else is shown as neutral.
var COLOURS = {
    green: 'good',
    yellow: 'fair',
    orange: 'fair',
    amber: 'fair',
    red: 'bad',
    grey: 'none',
    gray: 'none'
};

export function tone(colour) {
    var c = text(colour);
    var key = c && c.toLowerCase();
    return key && Object.prototype.hasOwnProperty.call(COLOURS, key) ? COLOURS[key] : 'none';
}

export function pill(label, colour) {
    return el('span', 'pill tone-' + tone(colour), text(label) || '—');
}

export function dot(colour) { return el('span', 'dot tone-' + tone(colour)); }

export function tag(label, kind) { return el('span', 'tag tag-' + kind, label); }

export function section(id, title, subtitle) {
    var s = el('section', 'card', el('h2', null, title));
    s.id = id;
    if (subtitle)
        s.appendChild(el('p', 'subtitle', subtitle));
    return s;
}

export function empty(message) { return el('p', 'empty', message); }

// A table that folds into labelled cards on a narrow screen (see style.css).
export function table(headers, rows, className) {
    var thead =
        el('thead', null, el('tr', null, headers.map(function(h) { return el('th', null, h); })));
    var tbody = el('tbody');
    rows.forEach(function(cells) {
        var tr = el('tr', cells.rowClass || null);
        cells.forEach(function(cell, i) {
            var td = el('td', null, cell);
            td.setAttribute('data-label', headers[i]);
            tr.appendChild(td);
        });
        tbody.appendChild(tr);
    });
    return el('div', 'table-wrap', el('table', 'stack ' + (className || ''), thead, tbody));
}

export function facts(pairs) {
    var dl = el('dl', 'facts');
    pairs.forEach(function(p) {
        if (p[1] === null || p[1] === undefined || p[1] === '')
            return;
        dl.appendChild(el('div', 'fact', el('dt', null, p[0]), el('dd', null, p[1])));
    });
    return dl.childNodes.length ? dl : null;
}

export function average(values) {
    if (!values.length)
        return null;
    return values.reduce(function(a, b) { return a + b; }, 0) / values.length;
}

// ---- charts --------------------------------------------------------------------------------

export function chartsAvailable() { return typeof window.Chart === 'function'; }

export function lineChart(canvas, labels, datasets, options) {
    if (!chartsAvailable())
        return;
    new window.Chart(canvas, {
        type: 'line',
        data: {labels: labels, datasets: datasets},
        options: Object.assign(
            {
                animation: false,
                responsive: true,
                maintainAspectRatio: false,
                interaction: {mode: 'index', intersect: false},
            },
            options)
    });
}

export function chartBox(className) {
    var canvas = el('canvas');
    return {box: el('div', 'chart ' + className, canvas), canvas: canvas};
}

// Charts need their canvas in the document to size themselves: they are drawn once the page
// is in place.
var pendingDraws = [];
export function requestDraw(fn) { pendingDraws.push(fn); }
export function drawCharts() {
    var draws = pendingDraws;
    pendingDraws = [];
    draws.forEach(function(fn) {
        try {
            fn();
        } catch (e) { /* a chart that cannot draw leaves its figures in the table */
        }
    });
}

// ---- what several parts read from the report -----------------------------------------------

export function speedOf(payload) { return obj(payload.customer_internet_speed) || {}; }

// The test's own result is the last sample of each direction; older reports have only the mean.
export function finalSpeed(speed, direction) {
    var last = num(speed['network_speed_' + direction + '_final']);
    return last !== null ? last : num(speed['network_speed_' + direction]);
}

export function speedQuality(speed) {
    var q = obj(speed.connection_quality);
    if (!q)
        return null;
    var keys = Object.keys(q);
    return keys.length ? {label: keys[0], colour: q[keys[0]]} : null;
}

export function qualityHosts(payload) { return objects(payload.connection_quality); }

export function warnings(alerts) {
    return alerts.filter(function(a) { return !a.info; });
}

// "Not measured: no web answer": the label and, when the analysis knows it, why.
export function qualityLabel(colour, reason) {
    var label = text(colour.quality);
    return label && text(reason) ? label + ': ' + text(reason) : label;
}

// The parts a scan lacks, named: the analysis lists them; older reports are read here.
export function missingParts(payload) {
    var named = list(payload.missing_parts).map(text).filter(Boolean);
    if (named.length)
        return named;
    var speed = speedOf(payload);
    var out = [];
    if (finalSpeed(speed, 'down') === null)
        out.push('speed test');
    if (!qualityHosts(payload).length)
        out.push('connection quality');
    if (!objects(payload.local_connected_devices).length)
        out.push('devices');
    if (!objects(payload.traceroute).length)
        out.push('path to the Internet');
    return out;
}

export function routerAddress(payload, record) {
    var topo = obj(payload.network_topology) || {};
    var router = obj(payload.customer_router_details) || {};
    return text(topo.router_ip_address) || text(router.router_ip_address) ||
        text(record.router_ip_address);
}

export function loss(dropped, sent) {
    dropped = num(dropped);
    sent = num(sent);
    if (dropped === null || sent === null || sent <= 0 || dropped < 0 || dropped > sent)
        return null;
    return (100 * dropped) / sent;
}

export function yesNo(v, yes, no) { return v === true ? yes : v === false ? no : null; }
