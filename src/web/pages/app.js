// Quorvi: the archive in a browser. Plain script, no libraries: everything it needs comes from
// the service that served it.
'use strict';

const $ = (id) => document.getElementById(id);

const CORES = {
  fundo: '#202024',
  gravado: '#2f9e44',
  alarme: '#ffb000',
  loudness: '#4dabf7',
  texto: '#d0d0d0',
  posicao: '#ffffff',
  marca: 'rgba(77, 139, 255, 0.32)',
  causas: {
    'sem sinal': '#e03131',
    'dispositivo ausente': '#f08c00',
    'falha do programa': '#c225c2',
    'programa encerrado': '#868e96',
  },
  outraCausa: '#fae03c',
};

const estado = {
  sessao: null,
  estacoes: [],
  estacao: null,
  dia: null,            // 'AAAA-MM-DD'
  linha: null,          // the day's ledger
  vista: null,          // {de, ate} in ms: what the bar shows
  marca: null,          // {de, ate} in ms
  plano: null,          // what is playing: pieces on the wall clock and on the stream's clock
  pecaAtual: -1,
  posicao: null,        // wall clock ms of the picture shown
  aoVivo: false,
  exportando: null,
};

// --- talking to the service ----------------------------------------------------------------

class Recusa extends Error {
  constructor(status, mensagem) {
    super(mensagem);
    this.status = status;
  }
}

async function api(metodo, caminho, corpo) {
  const opcoes = { method: metodo, headers: {}, credentials: 'same-origin' };
  if (corpo !== undefined) {
    opcoes.headers['Content-Type'] = 'application/json';
    opcoes.body = JSON.stringify(corpo);
  }
  if (metodo !== 'GET' && estado.sessao) opcoes.headers['X-CSRF-Token'] = estado.sessao.csrf;
  const r = await fetch(caminho, opcoes);
  let dados = null;
  try {
    dados = await r.json();
  } catch (e) {
    dados = null;
  }
  if (!r.ok) {
    if (r.status === 401 && caminho !== '/api/entrar') mostrarEntrada(dados && dados.erro);
    throw new Recusa(r.status, (dados && dados.erro) || `Pedido recusado (${r.status}).`);
  }
  return dados;
}

function consulta(parametros) {
  return new URLSearchParams(parametros).toString();
}

// --- times: shown on the service's clock, from the day's start it gives -------------------

function doisDigitos(n) {
  return String(n).padStart(2, '0');
}

function horaDe(ms, comMs = true) {
  const base = estado.linha ? estado.linha.inicio_ms : 0;
  let t = Math.round(ms - base);
  const dias = Math.floor(t / 86400000);
  t -= dias * 86400000;
  const h = Math.floor(t / 3600000), m = Math.floor(t / 60000) % 60, s = Math.floor(t / 1000) % 60;
  let texto = `${doisDigitos(h)}:${doisDigitos(m)}:${doisDigitos(s)}`;
  if (comMs) texto += '.' + String(t % 1000).padStart(3, '0');
  return dias !== 0 ? `${texto} (${dias > 0 ? '+' : ''}${dias} d)` : texto;
}

function msDeHora(texto) {
  const m = /^\s*(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,3}))?)?\s*$/.exec(texto);
  if (!m || !estado.linha) return null;
  const ms = ((+m[1] * 60 + +m[2]) * 60 + +(m[3] || 0)) * 1000 + +((m[4] || '0').padEnd(3, '0'));
  if (+m[1] > 23 || +m[2] > 59 || +(m[3] || 0) > 59) return null;
  return estado.linha.inicio_ms + ms;
}

function dataBr(iso) {
  const [a, m, d] = iso.slice(0, 10).split('-');
  return `${d}/${m}/${a}`;
}

// --- screens -------------------------------------------------------------------------------

function mostrarEntrada(mensagem) {
  estado.sessao = null;
  pararVideo();
  $('tela-arquivo').hidden = true;
  $('tela-entrada').hidden = false;
  $('sair').hidden = true;
  $('usuario').textContent = '';
  $('erro-entrada').textContent = mensagem || '';
  $('nome').focus();
}

async function entrar(evento) {
  evento.preventDefault();
  $('erro-entrada').textContent = '';
  try {
    estado.sessao = await api('POST', '/api/entrar', { nome: $('nome').value, senha: $('senha').value });
    $('senha').value = '';
    await abrirArquivo();
  } catch (e) {
    $('erro-entrada').textContent = e.message;
  }
}

async function sair() {
  try {
    await api('POST', '/api/sair', {});
  } catch (e) {
    // The session is gone either way.
  }
  mostrarEntrada('Você saiu.');
}

async function abrirArquivo() {
  $('tela-entrada').hidden = true;
  $('tela-arquivo').hidden = false;
  $('sair').hidden = false;
  $('usuario').textContent = estado.sessao.usuario;
  $('admin').hidden = !estado.sessao.administrador;
  estado.estacoes = await api('GET', '/api/estacoes');
  const lista = $('estacoes');
  lista.replaceChildren();
  for (const e of estado.estacoes) {
    const opcao = document.createElement('option');
    opcao.value = e.nome;
    opcao.textContent = `${e.nome} (${e.papel})`;
    lista.append(opcao);
  }
  if (estado.estacoes.length === 0) {
    $('titulo-dia').textContent = 'Sua conta não tem acesso a nenhuma estação.';
    return;
  }
  await escolherEstacao(estado.estacoes[0].nome);
}

function papel() {
  const e = estado.estacoes.find((x) => x.nome === estado.estacao);
  return e ? e.papel : 'visualizador';
}

async function escolherEstacao(nome) {
  estado.estacao = nome;
  $('estacoes').value = nome;
  $('acoes-operador').hidden = papel() === 'visualizador';
  const dias = await api('GET', '/api/dias?' + consulta({ estacao: nome }));
  const lista = $('dias');
  lista.replaceChildren();
  for (const d of dias.slice().reverse()) {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = '#';
    link.dataset.dia = d.dia;
    link.textContent = `${dataBr(d.dia)} — ${d.clipes} arquivo(s)`;
    link.addEventListener('click', (ev) => {
      ev.preventDefault();
      abrirDia(d.dia);
    });
    item.append(link);
    lista.append(item);
  }
  if (dias.length > 0) await abrirDia(dias[dias.length - 1].dia);
  else $('titulo-dia').textContent = `Nenhuma gravação de ${nome} no último ano.`;
  await listarExportacoes();
}

async function abrirDia(dia) {
  $('erro-dia').textContent = '';
  try {
    const linha = await api('GET', '/api/linha-do-tempo?' + consulta({ estacao: estado.estacao, dia }));
    estado.dia = dia;
    estado.linha = linha;
    estado.vista = { de: linha.inicio_ms, ate: linha.fim_ms };
    estado.marca = null;
    $('titulo-dia').textContent = `${estado.estacao} — ${dataBr(dia)}${linha.dia_retido ? ' ⚑ dia retido' : ''}`;
    $('relatorio-csv').href = '/api/relatorio.csv?' + consulta({ estacao: estado.estacao, dia });
    $('relatorio-pdf').href = '/api/relatorio.pdf?' + consulta({ estacao: estado.estacao, dia });
    for (const a of document.querySelectorAll('#dias a')) a.classList.toggle('atual', a.dataset.dia === dia);
    preencherAlarmes();
    preencherSegmentos();
    mostrarMarca();
    desenhar();
  } catch (e) {
    $('erro-dia').textContent = e.message;
  }
}

function linhaTabela(corpo, celulas) {
  const tr = document.createElement('tr');
  for (const c of celulas) {
    const td = document.createElement('td');
    if (c instanceof Node) td.append(c);
    else td.textContent = c;
    tr.append(td);
  }
  corpo.append(tr);
  return tr;
}

function numero(v) {
  return v === null || v === undefined ? '' : String(v).replace('.', ',');
}

function preencherAlarmes() {
  const corpo = $('alarmes').tBodies[0];
  corpo.replaceChildren();
  for (const a of estado.linha.alarmes) {
    const tr = linhaTabela(corpo, [a.titulo, horaDe(a.inicio_ms), a.fim_ms ? horaDe(a.fim_ms) : 'em curso', numero(a.valor)]);
    tr.classList.add('clicavel');
    tr.addEventListener('click', () => tocar(a.inicio_ms));
  }
  if (estado.linha.alarmes.length === 0) linhaTabela(corpo, ['Nenhum alarme neste dia.', '', '', '']);
}

function preencherSegmentos() {
  const corpo = $('segmentos').tBodies[0];
  corpo.replaceChildren();
  for (const s of estado.linha.segmentos) {
    const tr = linhaTabela(corpo, [s.retido ? '⚑' : '', s.arquivo, horaDe(s.inicio_ms), horaDe(s.fim_ms), numero(s.loudness), numero(s.pico)]);
    if (s.retido) tr.classList.add('retido');
    tr.classList.add('clicavel');
    tr.addEventListener('click', () => tocar(s.inicio_ms));
  }
}

// --- the timeline, drawn as the window draws it ---------------------------------------------

function xDe(ms, largura) {
  return ((ms - estado.vista.de) / (estado.vista.ate - estado.vista.de)) * largura;
}

function msDeX(x, largura) {
  return estado.vista.de + (x / largura) * (estado.vista.ate - estado.vista.de);
}

function desenhar() {
  const canvas = $('linha');
  const largura = canvas.clientWidth || canvas.width;
  if (canvas.width !== largura) canvas.width = largura;
  const altura = canvas.height;
  const g = canvas.getContext('2d');
  g.fillStyle = CORES.fundo;
  g.fillRect(0, 0, largura, altura);
  if (!estado.linha) return;
  canvas.dataset.inicioMs = String(estado.vista.de);
  canvas.dataset.fimMs = String(estado.vista.ate);
  const topo = 18, faixa = 60, alarmes = topo + faixa + 6, alturaAlarme = 12;

  // Hour (or finer) ticks.
  const passo = [5e3, 15e3, 60e3, 300e3, 900e3, 3600e3, 3 * 3600e3].find((p) => (estado.vista.ate - estado.vista.de) / p <= 12) || 3 * 3600e3;
  g.fillStyle = CORES.texto;
  g.strokeStyle = '#55555c';
  g.font = '11px sans-serif';
  const base = estado.linha.inicio_ms;
  for (let t = base + Math.ceil((estado.vista.de - base) / passo) * passo; t <= estado.vista.ate; t += passo) {
    const x = Math.round(xDe(t, largura)) + 0.5;
    g.beginPath();
    g.moveTo(x, 12);
    g.lineTo(x, altura);
    g.stroke();
    g.fillText(horaDe(t, false).slice(0, passo < 60e3 ? 8 : 5), x + 2, 11);
  }

  const faixaDe = (a, b, y, h, cor) => {
    const xa = Math.max(0, xDe(a, largura)), xb = Math.min(largura, xDe(b, largura));
    if (xb <= 0 || xa >= largura) return;
    g.fillStyle = cor;
    g.fillRect(xa, y, Math.max(1, xb - xa), h);
  };
  for (const s of estado.linha.segmentos) faixaDe(s.inicio_ms, s.fim_ms, topo, faixa, CORES.gravado);
  for (const l of estado.linha.lacunas) faixaDe(l.inicio_ms, l.fim_ms, topo, faixa, CORES.causas[l.causa] || CORES.outraCausa);
  for (const a of estado.linha.alarmes) faixaDe(a.inicio_ms, a.fim_ms || Date.now(), alarmes, alturaAlarme, CORES.alarme);

  // Loudness of the files: -60 LUFS at the band's foot, 0 at its top; the target dashed.
  const yDe = (lufs) => topo + faixa - ((Math.max(-60, Math.min(0, lufs)) + 60) / 60) * faixa;
  g.setLineDash([4, 4]);
  g.strokeStyle = '#888888';
  g.beginPath();
  g.moveTo(0, yDe(-23));
  g.lineTo(largura, yDe(-23));
  g.stroke();
  g.setLineDash([]);
  g.strokeStyle = CORES.loudness;
  g.lineWidth = 2;
  g.beginPath();
  let fim = null;
  for (const s of estado.linha.segmentos) {
    if (s.loudness === null) {
      fim = null;
      continue;
    }
    const xa = xDe(s.inicio_ms, largura), xb = xDe(s.fim_ms, largura), y = yDe(s.loudness);
    if (fim === null || s.inicio_ms - fim > 2000) g.moveTo(xa, y);
    else g.lineTo(xa, y);
    g.lineTo(xb, y);
    fim = s.fim_ms;
  }
  g.stroke();
  g.lineWidth = 1;

  if (estado.marca) {
    faixaDe(estado.marca.de, estado.marca.ate, topo, altura - topo, CORES.marca);
  }
  if (estado.posicao !== null) {
    const x = Math.round(xDe(estado.posicao, largura)) + 0.5;
    g.strokeStyle = CORES.posicao;
    g.lineWidth = 2;
    g.beginPath();
    g.moveTo(x, topo - 4);
    g.lineTo(x, altura);
    g.stroke();
    g.lineWidth = 1;
  }
}

function zoom(fator, centro) {
  if (!estado.vista) return;
  const dia = { de: estado.linha.inicio_ms, ate: estado.linha.fim_ms };
  let largura = (estado.vista.ate - estado.vista.de) * fator;
  largura = Math.max(60e3, Math.min(dia.ate - dia.de, largura));
  const c = centro !== undefined ? centro : (estado.vista.de + estado.vista.ate) / 2;
  const parte = (c - estado.vista.de) / (estado.vista.ate - estado.vista.de);
  let de = c - parte * largura;
  de = Math.max(dia.de, Math.min(dia.ate - largura, de));
  estado.vista = { de, ate: de + largura };
  desenhar();
}

function deslocar(fracao) {
  const dia = { de: estado.linha.inicio_ms, ate: estado.linha.fim_ms };
  const largura = estado.vista.ate - estado.vista.de;
  const de = Math.max(dia.de, Math.min(dia.ate - largura, estado.vista.de + fracao * largura));
  estado.vista = { de, ate: de + largura };
  desenhar();
}

function ligarLinha() {
  const canvas = $('linha');
  let inicio = null;
  let arrastando = false;
  const posX = (ev) => ev.clientX - canvas.getBoundingClientRect().left;
  canvas.addEventListener('mousedown', (ev) => {
    if (!estado.linha || ev.button !== 0) return;
    inicio = posX(ev);
    arrastando = false;
  });
  canvas.addEventListener('mousemove', (ev) => {
    if (inicio === null) return;
    const x = posX(ev);
    if (Math.abs(x - inicio) > 4) arrastando = true;
    if (arrastando) {
      const a = msDeX(Math.min(inicio, x), canvas.width), b = msDeX(Math.max(inicio, x), canvas.width);
      estado.marca = { de: Math.round(a), ate: Math.round(b) };
      mostrarMarca();
      desenhar();
    }
  });
  window.addEventListener('mouseup', (ev) => {
    if (inicio === null) return;
    const x = posX(ev);
    if (!arrastando) tocar(Math.round(msDeX(x, canvas.width)));
    inicio = null;
    arrastando = false;
  });
  canvas.addEventListener('wheel', (ev) => {
    if (!estado.linha) return;
    ev.preventDefault();
    if (ev.shiftKey) deslocar(Math.sign(ev.deltaY) * 0.2);
    else zoom(ev.deltaY > 0 ? 1.5 : 1 / 1.5, msDeX(posX(ev), canvas.width));
  }, { passive: false });
  window.addEventListener('resize', desenhar);
}

function mostrarMarca() {
  $('marca-inicio').value = estado.marca ? horaDe(estado.marca.de) : '';
  $('marca-fim').value = estado.marca ? horaDe(estado.marca.ate) : '';
}

function lerMarca() {
  const de = msDeHora($('marca-inicio').value), ate = msDeHora($('marca-fim').value);
  if (de === null || ate === null || ate <= de) {
    $('msg-trecho').textContent = 'Marque um trecho na linha do tempo (ou digite início e fim, HH:MM:SS.mmm, fim depois do início).';
    return null;
  }
  estado.marca = { de, ate };
  desenhar();
  return estado.marca;
}

// --- pictures --------------------------------------------------------------------------------

function pararVideo() {
  const v = $('video');
  v.pause();
  v.removeAttribute('src');
  v.load();
  estado.plano = null;
  estado.aoVivo = false;
}

function causaDe(inicio, fim) {
  const l = estado.plano && estado.plano.lacunas.find((x) => x.inicio_ms === inicio && x.fim_ms === fim);
  return l ? l.causa : 'sem gravação';
}

async function tocar(momento) {
  $('aviso').textContent = '';
  $('ao-vivo-estado').textContent = '';
  const parametros = { estacao: estado.estacao, inicio: String(momento) };
  let plano;
  try {
    plano = await api('GET', '/api/trecho?' + consulta(parametros));
  } catch (e) {
    $('aviso').textContent = e.message;
    return;
  }
  if (plano.pecas.length === 0) {
    $('aviso').textContent = `Nada gravado a partir de ${horaDe(momento)}.`;
    return;
  }
  pararVideo();
  estado.plano = plano;
  estado.pecaAtual = 0;
  estado.posicao = plano.pecas[0].inicio_ms;
  const primeira = plano.pecas[0];
  if (primeira.inicio_ms > momento + 100) {
    $('aviso').textContent = `Sem gravação de ${horaDe(momento)} a ${horaDe(primeira.inicio_ms)} (${causaDe(momento, primeira.inicio_ms)}): a reprodução começa em ${horaDe(primeira.inicio_ms)}.`;
  }
  const v = $('video');
  v.src = '/api/video?' + consulta({ estacao: estado.estacao, inicio: String(momento), fim: String(plano.fim_ms) });
  try {
    await v.play();
  } catch (e) {
    if (e.name === 'NotAllowedError') {
      v.muted = true;
      await v.play().catch(() => {});
    }
  }
  desenhar();
}

// Where on the wall clock the picture at the stream's time t (s) was recorded.
function relogioDe(t) {
  const p = estado.plano;
  if (!p) return null;
  const ms = t * 1000;
  let i = 0;
  while (i + 1 < p.pecas.length && p.pecas[i + 1].midia_ms <= ms) i++;
  const peca = p.pecas[i];
  return { peca: i, ms: Math.min(peca.fim_ms, peca.inicio_ms + (ms - peca.midia_ms)) };
}

function aoAndar() {
  const v = $('video');
  if (estado.aoVivo) {
    $('relogio').textContent = 'AO VIVO';
    return;
  }
  const r = relogioDe(v.currentTime);
  if (!r) return;
  estado.posicao = r.ms;
  $('relogio').textContent = horaDe(r.ms);
  if (r.peca !== estado.pecaAtual) {
    const anterior = estado.plano.pecas[r.peca - 1];
    const atual = estado.plano.pecas[r.peca];
    if (anterior && atual.inicio_ms > anterior.fim_ms + 100) {
      $('aviso').textContent = `Lacuna de ${horaDe(anterior.fim_ms)} a ${horaDe(atual.inicio_ms)} (${causaDe(anterior.fim_ms, atual.inicio_ms)}) pulada.`;
    }
    estado.pecaAtual = r.peca;
  }
  // Keep the position in view while it plays.
  if (estado.vista && (r.ms < estado.vista.de || r.ms > estado.vista.ate)) {
    const largura = estado.vista.ate - estado.vista.de;
    estado.vista = { de: Math.max(estado.linha.inicio_ms, r.ms - largura / 10), ate: 0 };
    estado.vista.ate = estado.vista.de + largura;
  }
  desenhar();
}

function aoTerminar() {
  if (estado.aoVivo || !estado.plano) return;
  // The stream ends early when the recording's format changes: go on from where it stopped.
  const r = relogioDe($('video').currentTime);
  const ultima = estado.plano.pecas[estado.plano.pecas.length - 1];
  if (r && r.ms < ultima.fim_ms - 1000) tocar(Math.round(r.ms));
  else $('aviso').textContent = 'Fim do que foi gravado neste trecho.';
}

async function aoVivo() {
  $('aviso').textContent = '';
  $('ao-vivo-estado').textContent = 'Verificando a transmissão…';
  try {
    const r = await api('GET', '/api/ao-vivo/estado?' + consulta({ estacao: estado.estacao }));
    if (!r.disponivel) {
      $('ao-vivo-estado').textContent = r.motivo;
      return;
    }
  } catch (e) {
    $('ao-vivo-estado').textContent = e.message;
    return;
  }
  pararVideo();
  estado.aoVivo = true;
  $('ao-vivo-estado').textContent = 'Ao vivo.';
  const v = $('video');
  v.src = '/api/ao-vivo?' + consulta({ estacao: estado.estacao });
  v.play().catch(() => {
    v.muted = true;
    v.play().catch(() => {});
  });
}

// --- exports and holds -----------------------------------------------------------------------

async function exportar() {
  const m = lerMarca();
  if (!m) return;
  $('msg-trecho').textContent = 'Exportação pedida…';
  try {
    const job = await api('POST', '/api/exportacoes', {
      estacao: estado.estacao,
      inicio: String(m.de),
      fim: String(m.ate),
      hora_na_imagem: $('hora-na-imagem').checked,
      manifesto: $('manifesto').checked,
    });
    $('msg-trecho').textContent = `Exportação ${job.id} na fila: ${job.arquivo}.`;
  } catch (e) {
    $('msg-trecho').textContent = e.message;
  }
  await listarExportacoes();
}

function link(texto, href) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = texto;
  a.setAttribute('download', '');
  return a;
}

async function listarExportacoes() {
  clearTimeout(estado.exportando);
  let lista = [];
  try {
    lista = await api('GET', '/api/exportacoes');
  } catch (e) {
    return;
  }
  const corpo = $('exportacoes').tBodies[0];
  corpo.replaceChildren();
  let andando = false;
  for (const j of lista) {
    const arquivos = document.createElement('span');
    if (j.estado === 'pronta') {
      const video = link('vídeo', `/api/exportacoes/${j.id}/arquivo`);
      video.className = 'baixar-video';
      arquivos.append(video);
      if (j.manifesto) {
        arquivos.append(' · ');
        const manifesto = link('manifesto', `/api/exportacoes/${j.id}/manifesto`);
        manifesto.className = 'baixar-manifesto';
        arquivos.append(manifesto);
      }
    }
    const excluir = document.createElement('button');
    excluir.type = 'button';
    excluir.textContent = 'Excluir';
    excluir.addEventListener('click', async () => {
      if (!confirm(`Excluir a exportação ${j.arquivo}?`)) return;
      try {
        await api('DELETE', `/api/exportacoes/${j.id}`);
      } catch (e) {
        $('msg-trecho').textContent = e.message;
      }
      listarExportacoes();
    });
    let situacao = j.estado;
    if (j.estado === 'exportando') situacao += ` (${j.progresso}%)`;
    if (j.estado === 'falhou') situacao += `: ${j.mensagem}`;
    const tr = linhaTabela(corpo, [`${j.estacao}: ${j.inicio.replace('T', ' ')} a ${j.fim.slice(11)}`, j.usuario, situacao, arquivos, excluir]);
    tr.dataset.id = String(j.id);
    tr.dataset.estado = j.estado;
    if (j.estado === 'na fila' || j.estado === 'exportando') andando = true;
  }
  if (lista.length === 0) linhaTabela(corpo, ['Nenhuma exportação.', '', '', '', '']);
  if (andando) estado.exportando = setTimeout(listarExportacoes, 1000);
}

async function reter(reter, diaInteiro) {
  const corpo = { estacao: estado.estacao, reter };
  if (diaInteiro) {
    corpo.dia = estado.dia;
  } else {
    const m = lerMarca();
    if (!m) return;
    corpo.inicio = String(m.de);
    corpo.fim = String(m.ate);
  }
  try {
    const r = await api('POST', '/api/retencoes', corpo);
    $('msg-trecho').textContent = `${reter ? 'Retidos' : 'Liberados'}: ${r.clipes} arquivo(s).`;
    await abrirDia(estado.dia);
  } catch (e) {
    $('msg-trecho').textContent = e.message;
  }
}

// --- administration --------------------------------------------------------------------------

function mostrarSecao(id) {
  for (const s of ['dia', 'registro', 'usuarios']) $(s).hidden = s !== id;
}

async function verRegistro() {
  mostrarSecao('registro');
  if (!$('registro-dia').value) $('registro-dia').value = estado.dia || new Date().toISOString().slice(0, 10);
  const corpo = $('linhas-registro').tBodies[0];
  corpo.replaceChildren();
  try {
    const r = await api('GET', '/api/operacoes?' + consulta({ dia: $('registro-dia').value }));
    for (const l of r.linhas) linhaTabela(corpo, [l.quando.replace('T', ' '), l.usuario, l.acao, l.detalhe]);
    if (r.linhas.length === 0) linhaTabela(corpo, ['Nada registrado neste dia.', '', '', '']);
  } catch (e) {
    linhaTabela(corpo, [e.message, '', '', '']);
  }
}

async function verUsuarios() {
  mostrarSecao('usuarios');
  const corpo = $('lista-usuarios').tBodies[0];
  corpo.replaceChildren();
  try {
    for (const u of await api('GET', '/api/usuarios')) {
      const papeis = Object.entries(u.papeis).map(([e, p]) => `${e === '*' ? 'todas' : e}: ${p}`).join(', ');
      const excluir = document.createElement('button');
      excluir.type = 'button';
      excluir.textContent = 'Excluir';
      excluir.addEventListener('click', async () => {
        if (!confirm(`Excluir o usuário ${u.nome}?`)) return;
        try {
          await api('DELETE', '/api/usuarios?' + consulta({ nome: u.nome }));
        } catch (e) {
          $('msg-usuario').textContent = e.message;
        }
        verUsuarios();
      });
      linhaTabela(corpo, [u.nome, papeis, excluir]);
    }
  } catch (e) {
    linhaTabela(corpo, [e.message, '', '']);
  }
}

async function criarUsuario(evento) {
  evento.preventDefault();
  try {
    await api('POST', '/api/usuarios', {
      nome: $('novo-nome').value,
      senha: $('novo-senha').value,
      papeis: { [$('novo-estacao').value]: $('novo-papel').value },
    });
    $('msg-usuario').textContent = `Usuário ${$('novo-nome').value} criado.`;
    $('novo-senha').value = '';
    verUsuarios();
  } catch (e) {
    $('msg-usuario').textContent = e.message;
  }
}

// --- start -----------------------------------------------------------------------------------

function ligar() {
  $('form-entrada').addEventListener('submit', entrar);
  $('sair').addEventListener('click', sair);
  $('estacoes').addEventListener('change', () => escolherEstacao($('estacoes').value));
  $('ir-dia').addEventListener('change', () => $('ir-dia').value && abrirDia($('ir-dia').value));
  $('zoom-mais').addEventListener('click', () => zoom(1 / 2, estado.posicao !== null ? estado.posicao : undefined));
  $('zoom-menos').addEventListener('click', () => zoom(2));
  $('zoom-dia').addEventListener('click', () => {
    if (!estado.linha) return;
    estado.vista = { de: estado.linha.inicio_ms, ate: estado.linha.fim_ms };
    desenhar();
  });
  $('ir').addEventListener('click', () => {
    const ms = msDeHora($('ir-hora').value);
    if (ms === null) $('aviso').textContent = 'Digite a hora como HH:MM:SS.';
    else tocar(ms);
  });
  $('marca-inicio').addEventListener('change', lerMarca);
  $('marca-fim').addEventListener('change', lerMarca);
  $('exportar').addEventListener('click', exportar);
  $('reter-trecho').addEventListener('click', () => reter(true, false));
  $('liberar-trecho').addEventListener('click', () => reter(false, false));
  $('reter-dia').addEventListener('click', () => reter(true, true));
  $('liberar-dia').addEventListener('click', () => reter(false, true));
  $('ao-vivo').addEventListener('click', aoVivo);
  $('ver-registro').addEventListener('click', verRegistro);
  $('registro-dia').addEventListener('change', verRegistro);
  $('fechar-registro').addEventListener('click', () => mostrarSecao('dia'));
  $('ver-usuarios').addEventListener('click', verUsuarios);
  $('fechar-usuarios').addEventListener('click', () => mostrarSecao('dia'));
  $('form-usuario').addEventListener('submit', criarUsuario);
  const v = $('video');
  // After a long pause the service has let the stream go: go on from the picture shown.
  let pausadoEm = 0;
  v.addEventListener('pause', () => {
    pausadoEm = Date.now();
  });
  v.addEventListener('play', () => {
    const longa = pausadoEm && Date.now() - pausadoEm > 20000;
    pausadoEm = 0;
    if (!longa) return;
    if (estado.aoVivo) aoVivo();
    else if (estado.plano && estado.posicao !== null) tocar(Math.round(estado.posicao));
  });
  v.addEventListener('timeupdate', aoAndar);
  v.addEventListener('seeked', aoAndar);
  v.addEventListener('pause', aoAndar);
  v.addEventListener('ended', aoTerminar);
  v.addEventListener('error', () => {
    if (v.getAttribute('src')) $('aviso').textContent = 'Não foi possível reproduzir este trecho.';
  });
  ligarLinha();
}

document.addEventListener('DOMContentLoaded', async () => {
  ligar();
  try {
    estado.sessao = await api('GET', '/api/sessao');
    await abrirArquivo();
  } catch (e) {
    mostrarEntrada(e.status === 401 ? '' : e.message);
  }
});
