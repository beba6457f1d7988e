// "Speed": the speed test's figures and its second-by-second chart.

import {append, chartBox, chartsAvailable, el, empty, facts, finalSpeed, fixed, lineChart, num,
        numbers, obj, pill, requestDraw, section, speedOf, speedQuality, text,
        withUnit} from './helpers.js';

function speedChart(down, up) {
    var n = Math.max(down.length, up.length);
    if (n === 0 || !chartsAvailable())
        return null;
    var c = chartBox('chart-speed');
    c.canvas.setAttribute('role', 'img');
    c.canvas.setAttribute('aria-label', 'Download and upload speed, second by second');
    var labels = [];
    for (var i = 1; i <= n; i++)
        labels.push(i + ' s');
    var data = [];
    if (down.length)
        data.push({
            label: 'Download',
            data: down,
            borderColor: '#2563eb',
            backgroundColor: 'rgba(37, 99, 235, 0.12)',
            fill: true,
            tension: 0.3
        });
    if (up.length)
        data.push({
            label: 'Upload',
            data: up,
            borderColor: '#9333ea',
            backgroundColor: 'rgba(147, 51, 234, 0.10)',
            fill: true,
            tension: 0.3
        });
    requestDraw(function() {
        lineChart(c.canvas, labels, data, {
            scales: {y: {beginAtZero: true, title: {display: true, text: 'Mbit/s'}}},
            plugins: {legend: {position: 'bottom'}}
        });
    });
    return c.box;
}

export function speedSection(payload, record) {
    var speed = speedOf(payload);
    var q = speedQuality(speed);
    var s = section('speed', 'Speed', 'How fast data came in and went out during the test.');
    var figures =
        el('div', 'figures',
           el('div', 'figure', el('div', 'figure-label', '↓ Download'),
              el('div', 'figure-value', fixed(finalSpeed(speed, 'down'), 1) || '—',
                 el('span', 'unit', ' Mbit/s'))),
           el('div', 'figure', el('div', 'figure-label', '↑ Upload'),
              el('div', 'figure-value', fixed(finalSpeed(speed, 'up'), 1) || '—',
                 el('span', 'unit', ' Mbit/s'))),
           q ? el('div', 'figure', el('div', 'figure-label', 'Rating'), pill(q.label, q.colour)) :
               null);
    var measured = finalSpeed(speed, 'down') !== null || finalSpeed(speed, 'up') !== null;
    if (measured)
        s.appendChild(figures);
    var down = numbers(speed.network_speed_down_segments);
    var up = numbers(speed.network_speed_up_segments);
    if (!down.length && !up.length) {
        down = numbers(record.network_speed_down_segments);
        up = numbers(record.network_speed_up_segments);
    }
    var chart = speedChart(down, up);
    if (chart)
        s.appendChild(chart);
    var usage = obj(payload.router_usage_during_scan) || {};
    // A figure with its unit, or nothing (the fact is then left out).
    function rate(v, digits) { return num(v) !== null ? withUnit(v, digits, 'Mbit/s') : null; }
    append(s, facts([
               ['Wi-Fi link', rate(speed.current_negotiated_link_speed, 0)],
               ['Phone\'s fastest link', text(speed.maximum_link_supported_by_phone)],
               ['Other traffic, down', rate(usage.network_usage_down, 1)],
               ['Other traffic, up', rate(usage.network_usage_up, 1)]
           ]));
    if (!measured)
        s.appendChild(empty('The speed test gave no result.'));
    return s;
}
